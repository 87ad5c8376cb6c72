#include "framework/pipeline/received_update.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "framework/types.hpp"
#include "framework/transport/json_codec.hpp"

namespace framework::pipeline {

namespace {

// The update's JSON text. Boost.JSON writes a double that is not finite as "Infinity" or "NaN",
// which no JSON parser reads, its own included: the update would be unreadable when it is read
// back from the inbox after a restart. Such a double comes from a number too large for one
// (1e400, an infinity, which 1e99999 reads back as) or from Boost.JSON 1.81 reading 0e400 as
// NaN, which has no JSON form and is written as null. Neither can be in a field the framework
// reads (those are integers, strings and booleans).
std::string json_text(const boost::json::value& raw) {
  std::string text = boost::json::serialize(raw);
  constexpr std::string_view kInfinity = "Infinity";
  constexpr std::string_view kNaN = "NaN";
  if (text.find(kInfinity) == std::string::npos && text.find(kNaN) == std::string::npos) {
    return text;
  }
  std::string readable;
  readable.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = std::string_view(text).substr(i);
    if (in_string) {
      readable += c;
      if (c == '\\' && i + 1 < text.size()) {
        readable += text[++i];  // the escaped character, a quote among them
      } else if (c == '"') {
        in_string = false;
      }
    } else if (rest.starts_with(kInfinity)) {
      readable += "1e99999";
      i += kInfinity.size() - 1;
    } else if (rest.starts_with(kNaN)) {
      if (readable.ends_with('-')) readable.pop_back();
      readable += "null";
      i += kNaN.size() - 1;
    } else {
      in_string = c == '"';
      readable += c;
    }
  }
  return readable;
}

}  // namespace

std::optional<ReceivedUpdate> read_received(const boost::json::value& raw,
                                            std::optional<std::string_view> text) {
  const auto update_id = transport::peek_update_id(raw);
  if (!update_id) return std::nullopt;
  ReceivedUpdate received{.update_id = *update_id,
                          .raw = text ? std::string(*text) : json_text(raw)};
  try {
    received.update = transport::parse_update(raw);
    received.chat = received.update->chat_id();
  } catch (const std::exception& error) {
    received.unreadable_reason = error.what();
  }
  return received;
}

std::optional<ReceivedUpdate> unreadable_body(std::string_view body, std::string_view reason) {
  const auto ids = find_update_ids(body);
  if (ids.empty()) return std::nullopt;
  return ReceivedUpdate{.update_id = *std::max_element(ids.begin(), ids.end()),
                        .raw = std::string(body),
                        .unreadable_reason = std::string(reason)};
}

std::vector<std::int64_t> find_update_ids(std::string_view body) {
  constexpr std::string_view kKey = "\"update_id\"";
  std::vector<std::int64_t> ids;
  for (auto at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    std::size_t position = at + kKey.size();
    const auto skip_space = [&] {
      while (position < body.size() && (body[position] == ' ' || body[position] == '\t' ||
                                        body[position] == '\n' || body[position] == '\r')) {
        ++position;
      }
    };
    skip_space();
    if (position >= body.size() || body[position] != ':') continue;
    ++position;
    skip_space();
    std::int64_t id = 0;
    const char* first = body.data() + position;
    const char* last = body.data() + body.size();
    const auto [end, error] = std::from_chars(first, last, id);
    if (error != std::errc{} || end == first) continue;
    // A fraction or an exponent makes it something else than an id.
    if (end != last && (*end == '.' || *end == 'e' || *end == 'E')) continue;
    if (!transport::usable_update_id(id)) continue;
    ids.push_back(id);
  }
  return ids;
}

namespace {
std::string user_text(const std::optional<types::User>& user, std::int64_t fallback) {
  return fmt::format("user {}", user ? user->id : fallback);
}
}  // namespace

std::string_view update_kind(const types::Update& update) {
  if (update.message) return "message";
  if (update.callback_query) return "callback_query";
  if (update.pre_checkout_query) return "pre_checkout_query";
  return "other";
}

std::string describe(const types::Update& update) {
  if (update.message) {
    const auto& message = *update.message;
    if (message.successful_payment) {
      const auto& payment = *message.successful_payment;
      return fmt::format("payment by {} of {} {}, payload '{}', charge id {}",
                         user_text(message.from_user, message.chat.id), payment.total_amount,
                         payment.currency, payment.invoice_payload,
                         payment.telegram_payment_charge_id);
    }
    if (message.refunded_payment) {
      const auto& refund = *message.refunded_payment;
      return fmt::format("refund to {} of {} {}, charge id {}",
                         user_text(message.from_user, message.chat.id), refund.total_amount,
                         refund.currency, refund.telegram_payment_charge_id);
    }
    return fmt::format("message from {} in chat {}", user_text(message.from_user, message.chat.id),
                       message.chat.id);
  }
  if (update.callback_query) {
    const auto& query = *update.callback_query;
    return fmt::format("button '{}' pressed by user {}", query.data.value_or(""),
                       query.from_user.id);
  }
  if (update.pre_checkout_query) {
    const auto& query = *update.pre_checkout_query;
    return fmt::format("pre-checkout query of user {} for {} {}, payload '{}'", query.from_user.id,
                       query.total_amount, query.currency, query.invoice_payload);
  }
  return "an update of another kind";
}

}  // namespace framework::pipeline
