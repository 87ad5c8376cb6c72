#include "app/star_transactions.hpp"

#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"

namespace app {

namespace json = boost::json;

namespace {

const json::object& as_object(const json::value& value, const char* what) {
  if (!value.is_object())
    throw framework::Error(fmt::format("getStarTransactions: {} is not an object", what));
  return value.get_object();
}

std::int64_t integer_at(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_int64()) {
    throw framework::Error(
        fmt::format("getStarTransactions: a transaction without an integer {}", key));
  }
  return value->get_int64();
}

}  // namespace

StarTransaction parse_star_transaction(const json::value& value) {
  const json::object& object = as_object(value, "a transaction");
  StarTransaction transaction;
  const json::value* id = object.if_contains("id");
  if (id == nullptr || !id->is_string()) {
    throw framework::Error("getStarTransactions: a transaction without an id");
  }
  transaction.id = std::string(id->get_string());
  transaction.amount = integer_at(object, "amount");
  transaction.date = integer_at(object, "date");
  const json::value* partner = object.if_contains("source");
  transaction.incoming = partner != nullptr;
  if (partner == nullptr) partner = object.if_contains("receiver");
  if (partner == nullptr) {
    throw framework::Error(fmt::format("getStarTransactions: transaction {} has neither a source "
                                       "nor a receiver",
                                       transaction.id));
  }
  const json::object& partner_object = as_object(*partner, "a transaction's partner");
  if (const json::value* type = partner_object.if_contains("type"); type && type->is_string()) {
    transaction.partner_type = std::string(type->get_string());
  }
  if (const json::value* type = partner_object.if_contains("transaction_type");
      type && type->is_string()) {
    transaction.transaction_type = std::string(type->get_string());
  }
  if (const json::value* user = partner_object.if_contains("user"); user && user->is_object()) {
    if (const json::value* user_id = user->get_object().if_contains("id");
        user_id && user_id->is_int64()) {
      transaction.user_id = user_id->get_int64();
    }
  }
  if (const json::value* payload = partner_object.if_contains("invoice_payload");
      payload && payload->is_string()) {
    transaction.invoice_payload = std::string(payload->get_string());
  }
  return transaction;
}

bool StarTransactionPages::take(std::vector<StarTransaction> page) {
  ++pages_;
  const bool full = static_cast<std::int64_t>(page.size()) >= kStarTransactionsPage;
  offset_ += static_cast<std::int64_t>(page.size());
  std::size_t fresh = 0;
  for (auto& transaction : page) {
    if (!seen_.emplace(transaction.id, transaction.incoming).second) {
      ++repeated;
      continue;
    }
    ++fresh;
    transactions.push_back(std::move(transaction));
  }
  if (!full) return false;
  if (fresh == 0) {
    incomplete = fmt::format("page {} (offset {}) listed only transactions listed before; stopped "
                             "reading there",
                             pages_, offset_ - static_cast<std::int64_t>(page.size()));
    return false;
  }
  if (pages_ >= max_pages_) {
    incomplete = fmt::format("stopped after {} full pages ({} transactions); there may be more",
                             pages_, transactions.size());
    return false;
  }
  return true;
}

boost::asio::awaitable<StarTransactionPages> all_star_transactions(
    framework::transport::BotApiClient& client) {
  StarTransactionPages pages;
  for (bool more = true; more;) {
    std::string method = "getStarTransactions";
    json::object params{{"offset", pages.offset()}, {"limit", kStarTransactionsPage}};
    const json::value answer = co_await client.call(std::move(method), std::move(params));
    const json::object& result = as_object(answer, "the result");
    const json::value* listed = result.if_contains("transactions");
    if (listed == nullptr || !listed->is_array()) {
      throw framework::Error("getStarTransactions: the result has no list of transactions");
    }
    std::vector<StarTransaction> page;
    page.reserve(listed->get_array().size());
    for (const auto& entry : listed->get_array()) page.push_back(parse_star_transaction(entry));
    more = pages.take(std::move(page));
  }
  co_return pages;
}

// charge_id is taken by value so that the coroutine owns it, while client is a reference and must
// outlive the awaited call.
boost::asio::awaitable<void> refund_star_payment(framework::transport::BotApiClient& client,
                                                 std::int64_t user_id, std::string charge_id) {
  std::string method = "refundStarPayment";
  json::object params{{"user_id", user_id}, {"telegram_payment_charge_id", std::move(charge_id)}};
  co_await client.call(std::move(method), std::move(params));
}

bool is_already_refunded(const framework::TelegramError& error) {
  return std::string_view(error.what()).find("CHARGE_ALREADY_REFUNDED") != std::string_view::npos;
}

}  // namespace app
