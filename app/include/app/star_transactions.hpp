#pragma once

// The bot's Telegram Stars account as getStarTransactions lists it, and refundStarPayment: what
// `stars-bot refund` and `stars-bot reconcile` ask Telegram.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "framework/errors.hpp"

namespace framework::transport {
class BotApiClient;
}

namespace app {

// One movement of Stars: a payment in from a user, or its refund out to them (under the same id,
// the payment's telegram_payment_charge_id).
struct StarTransaction {
  std::string id;
  std::int64_t amount = 0;  // whole Stars
  std::int64_t date = 0;    // Unix time
  bool incoming = true;     // from a `source`; else to a `receiver`
  std::optional<std::int64_t> user_id;         // when the partner is a user
  std::optional<std::string> invoice_payload;  // the bot's own payload of the paid invoice

  friend bool operator==(const StarTransaction&, const StarTransaction&) = default;
};

// Reads one entry of getStarTransactions' `transactions`; framework::Error for one without an id,
// an amount, a date or a partner.
StarTransaction parse_star_transaction(const boost::json::value& json);

inline constexpr std::int64_t kStarTransactionsPage = 100;

// Every transaction of the bot's account, oldest first, asked for a page of kStarTransactionsPage
// at a time until a page comes back short.
boost::asio::awaitable<std::vector<StarTransaction>> all_star_transactions(
    framework::transport::BotApiClient& client);

// refundStarPayment; TelegramError when Telegram refuses it.
boost::asio::awaitable<void> refund_star_payment(framework::transport::BotApiClient& client,
                                                 std::int64_t user_id, std::string charge_id);

// Whether Telegram's refusal says the charge was refunded before.
bool is_already_refunded(const framework::TelegramError& error);

}  // namespace app
