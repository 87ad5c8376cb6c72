// The update reader: what the bot makes of a getUpdates answer or a webhook request's body. The
// input is the body as it arrives over HTTP; it goes the way the sources take it (parsed, or
// scanned for update ids when it cannot be parsed), and what they would store must read back
// the same at the next start.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "framework/types.hpp"
#include "framework/pipeline/received_update.hpp"
#include "framework/transport/json_codec.hpp"
#include "fuzz_support.hpp"

namespace {

namespace json = boost::json;
namespace pipeline = framework::pipeline;
namespace transport = framework::transport;

// One raw update, as polling (text: none) or the webhook (text: the body) hands it on.
void take(const json::value& raw, std::optional<std::string_view> text) {
  const auto peeked = transport::peek_update_id(raw);
  const auto received = pipeline::read_received(raw, text);
  fuzz::expect(received.has_value() == peeked.has_value(),
               "an update is kept exactly when it has a usable update_id");
  if (!received) return;
  fuzz::expect(received->update_id == *peeked && transport::usable_update_id(received->update_id),
               "a kept update is stored under its own, usable update_id");
  fuzz::expect(received->update.has_value() != received->unreadable_reason.has_value(),
               "a kept update is either read or unreadable, with a reason");

  // The runner reads the stored text again when it resumes pending updates after a restart.
  boost::system::error_code reparse_error;
  const json::value stored = json::parse(received->raw, reparse_error);
  fuzz::expect(!reparse_error, "the stored text is JSON");
  fuzz::expect(transport::peek_update_id(stored) == peeked,
               "the stored text carries the same update_id");
  if (!received->update) return;
  const auto& update = *received->update;
  fuzz::expect(update.update_id == received->update_id,
               "the update read has the id it is kept under");
  fuzz::expect(received->chat == update.chat_id(), "the update is queued under its own chat");
  const auto again = transport::parse_update(stored);
  fuzz::expect(pipeline::describe(again) == pipeline::describe(update) &&
                   again.chat_id() == received->chat,
               "the stored text reads back as the same update");
}

// The Bot API client's other readers, on a value from outside: each throws ParseError at most.
void parse_as_everything(const json::value& value) {
  const std::function<void(const json::value&)> readers[] = {
      [](const json::value& v) { (void)transport::parse_message(v); },
      [](const json::value& v) { (void)transport::parse_user(v); },
      [](const json::value& v) { (void)transport::parse_chat(v); },
      [](const json::value& v) { (void)transport::parse_callback_query(v); },
      [](const json::value& v) { (void)transport::parse_pre_checkout_query(v); },
      [](const json::value& v) { (void)transport::parse_successful_payment(v); },
      [](const json::value& v) { (void)transport::parse_invoice(v); },
      [](const json::value& v) { (void)transport::parse_order_info(v); },
      [](const json::value& v) { (void)transport::parse_inline_keyboard_markup(v); },
  };
  for (const auto& read : readers) {
    try {
      read(value);
    } catch (const transport::ParseError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);

  const std::vector<std::int64_t> ids = pipeline::find_update_ids(body);
  fuzz::expect(std::all_of(ids.begin(), ids.end(), transport::usable_update_id),
               "every update id found in a body is usable");

  boost::system::error_code parse_error;
  const json::value value = json::parse(body, parse_error);
  if (parse_error) {
    const auto entry = pipeline::unreadable_body(body, parse_error.message());
    fuzz::expect(entry.has_value() == !ids.empty(),
                 "an unparsable body is kept exactly when it shows an update id");
    if (entry) {
      fuzz::expect(entry->update_id == *std::max_element(ids.begin(), ids.end()),
                   "an unparsable body is kept under the highest id it shows");
      fuzz::expect(entry->raw == body && !entry->update && entry->unreadable_reason,
                   "an unparsable body is kept as it came, as unreadable");
    }
    return 0;
  }

  // A webhook request carries one update.
  take(value, body);
  parse_as_everything(value);

  // A getUpdates answer carries an array of them, in the Bot API's envelope.
  const json::value* result = &value;
  if (const auto* envelope = value.if_object()) {
    if (const auto* inner = envelope->if_contains("result")) result = inner;
  }
  if (const auto* batch = result->if_array()) {
    for (const auto& raw : *batch) {
      take(raw, std::nullopt);
      parse_as_everything(raw);
    }
  }
  return 0;
}
