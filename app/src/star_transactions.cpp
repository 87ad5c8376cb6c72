/*
 * Lists the bot's Telegram Stars transactions through the Bot API and refunds single payments. The
 * listing walks getStarTransactions page by page and turns each JSON entry into a StarTransaction;
 * a reply of an unexpected shape ends it with framework::Error, so the caller gets no partial
 * list. Nothing is kept between calls: each listing starts again at offset zero. The refund and
 * the test for an already refunded charge stand apart from it, the test working on the error text
 * of a failed call.
 */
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
  if (!value.is_object()) throw framework::Error(fmt::format("getStarTransactions: {} is not an object", what));
  return value.get_object();
}

// Boost.JSON parses 5 as int64 but 5.0 as a double, so the latter is rejected, as are "5", null
// and a missing key.
std::int64_t integer_at(const json::object& object, const char* key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_int64()) {
    throw framework::Error(fmt::format("getStarTransactions: a transaction without an integer {}", key));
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
  // The key present decides the direction, and receiver is looked up only when source is absent. A
  // source of null still counts as present and then fails in as_object.
  transaction.incoming = partner != nullptr;
  if (partner == nullptr) partner = object.if_contains("receiver");
  if (partner == nullptr) {
    throw framework::Error(fmt::format("getStarTransactions: transaction {} has neither a source "
                                       "nor a receiver",
                                       transaction.id));
  }
  const json::object& partner_object = as_object(*partner, "a transaction's partner");
  // Not every partner is a user, so a missing or differently typed user or id leaves user_id as it
  // was initialised instead of failing the listing.
  if (const json::value* user = partner_object.if_contains("user"); user && user->is_object()) {
    if (const json::value* user_id = user->get_object().if_contains("id"); user_id && user_id->is_int64()) {
      transaction.user_id = user_id->get_int64();
    }
  }
  if (const json::value* payload = partner_object.if_contains("invoice_payload");
      payload && payload->is_string()) {
    transaction.invoice_payload = std::string(payload->get_string());
  }
  return transaction;
}

boost::asio::awaitable<std::vector<StarTransaction>> all_star_transactions(
    framework::transport::BotApiClient& client) {
  std::vector<StarTransaction> transactions;
  // The offset grows by the full page size, which matches the entries read because a shorter page
  // ends the loop. If a page held 100, 200 transactions would take offsets 0, 100 and 200, the
  // last returning an empty list.
  for (std::int64_t offset = 0;; offset += kStarTransactionsPage) {
    std::string method = "getStarTransactions";
    json::object params{{"offset", offset}, {"limit", kStarTransactionsPage}};
    const json::value page = co_await client.call(std::move(method), std::move(params));
    const json::object& result = as_object(page, "the result");
    const json::value* listed = result.if_contains("transactions");
    if (listed == nullptr || !listed->is_array()) {
      throw framework::Error("getStarTransactions: the result has no list of transactions");
    }
    for (const auto& entry : listed->get_array()) {
      transactions.push_back(parse_star_transaction(entry));
    }
    if (static_cast<std::int64_t>(listed->get_array().size()) < kStarTransactionsPage) break;
  }
  co_return transactions;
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
