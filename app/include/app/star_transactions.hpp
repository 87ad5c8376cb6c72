#pragma once

// The bot's Telegram Stars account as getStarTransactions lists it, and refundStarPayment: what
// `stars-bot refund` and `stars-bot reconcile` ask Telegram.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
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
  std::int64_t amount = 0;   // whole Stars
  std::int64_t date = 0;     // Unix time
  bool incoming = true;      // from a `source`; else to a `receiver`
  std::string partner_type;  // "user", "fragment", ...
  // For a user: "invoice_payment", "paid_media_payment", "gift_purchase", ...; none from a Bot
  // API older than the field.
  std::optional<std::string> transaction_type;
  std::optional<std::int64_t> user_id;         // when the partner is a user
  std::optional<std::string> invoice_payload;  // the bot's own payload of the paid invoice

  friend bool operator==(const StarTransaction&, const StarTransaction&) = default;
};

// Reads one entry of getStarTransactions' `transactions`; framework::Error for one without an id,
// an amount, a date or a partner.
StarTransaction parse_star_transaction(const boost::json::value& json);

inline constexpr std::int64_t kStarTransactionsPage = 100;
// 100,000 transactions: far beyond a bot of this kind, short of a server that never ends.
inline constexpr std::size_t kMaxStarTransactionPages = 1000;

// The transactions read so far, and whether the reading has ended. A transaction listed again
// (same id, same direction: a refund repeats its payment's id, going out) is one transaction,
// counted once; a page that brings nothing new, or the page past `max_pages`, ends the reading
// with the reason in `incomplete`, so that a server that always answers full pages cannot keep
// it going.
class StarTransactionPages {
public:
  explicit StarTransactionPages(std::size_t max_pages = kMaxStarTransactionPages)
      : max_pages_(max_pages) {}

  // Takes the page at `offset()`; false when no page is to be asked for after it.
  bool take(std::vector<StarTransaction> page);
  [[nodiscard]] std::int64_t offset() const noexcept { return offset_; }

  std::vector<StarTransaction> transactions;
  std::size_t repeated = 0;  // entries dropped as listed before
  std::optional<std::string> incomplete;

private:
  std::size_t max_pages_;
  std::size_t pages_ = 0;
  std::int64_t offset_ = 0;
  std::set<std::pair<std::string, bool>> seen_;
};

// Every transaction of the bot's account, oldest first, asked for a page of kStarTransactionsPage
// at a time until a page comes back short (or StarTransactionPages ends the reading).
boost::asio::awaitable<StarTransactionPages> all_star_transactions(
    framework::transport::BotApiClient& client);

// refundStarPayment; TelegramError when Telegram refuses it.
boost::asio::awaitable<void> refund_star_payment(framework::transport::BotApiClient& client,
                                                 std::int64_t user_id, std::string charge_id);

// Whether Telegram's refusal says the charge was refunded before.
bool is_already_refunded(const framework::TelegramError& error);

}  // namespace app
