#pragma once

// The host's SQLite database: users, balances, payments and keys, the notices of credited
// payments, the inbox of received updates and the conversations. Every operation runs on the
// database's own thread, so the event loop never waits for the disk, and resumes the caller on
// its own executor. Failures are raised as DatabaseUnavailable when the database cannot be used
// right now (locked past the busy timeout, read-only, full, damaged), as DatabaseError for
// anything else, or as framework::ValueError for an amount that cannot be stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/errors.hpp"
#include "framework/inbox.hpp"
#include "framework/storage.hpp"
#include "host/session.hpp"

namespace host {

class DatabaseError : public framework::Error {
public:
  using framework::Error::Error;
};

// Locked, read-only, full, damaged or out of reach: worth trying again once that is mended.
class DatabaseUnavailable : public framework::StorageUnavailable {
public:
  using framework::StorageUnavailable::StorageUnavailable;
};

struct AddUserParams {
  std::int64_t tg_id = 0;
  std::optional<std::string> username;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> language_code;
  bool is_bot = false;
  Session session;
};

// Money is kept in hundredths (kopecks) so that sums of many payments do not drift.
struct PaymentRecord {
  std::int64_t id = 0;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;
  std::string payment_system;
  std::string created_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::optional<std::string> telegram_payment_charge_id;
};

// The notice of a credited payment that has not reached the user yet.
struct PaymentNotice {
  std::string telegram_payment_charge_id;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;

  friend bool operator==(const PaymentNotice&, const PaymentNotice&) = default;
};

enum class NoticeState {
  sent,     // Telegram accepted it
  refused,  // Telegram refused it (the user blocked the bot, say): not tried again
};

// How far a payment identified by Telegram's charge id has got.
enum class ChargeState {
  unknown,   // never seen
  recorded,  // recorded, not credited yet (the bot stopped in between)
  credited,
};

class Database {
public:
  // Opens (creating if needed) the database at `path`; ":memory:" gives a private in-memory one.
  static std::shared_ptr<Database> open(const std::string& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  boost::asio::awaitable<std::optional<std::int64_t>> get_key_count(std::int64_t tg_id);
  boost::asio::awaitable<bool> check_user_exists(std::int64_t tg_id);
  // Stores a new user; a user who is already stored is left as is.
  boost::asio::awaitable<void> add_user(AddUserParams params);
  // Records a payment of `amount` (in the balance's currency) made with `payment_system`.
  boost::asio::awaitable<void> add_payment(std::int64_t tg_id, double amount,
                                           std::string payment_system);
  // Adds `amount` to the user's balance; a user not stored yet is created with that balance.
  // The credit of a payment with a charge id writes its pending notice in the same transaction.
  boost::asio::awaitable<void> update_balance(std::int64_t tg_id, double amount);

  // Operator reads.
  boost::asio::awaitable<std::optional<std::int64_t>> get_balance_minor(std::int64_t tg_id);
  boost::asio::awaitable<std::vector<PaymentRecord>> list_payments(
      std::optional<std::int64_t> tg_id = std::nullopt);
  // Gives the user a key (the host's product); used by tests and the operator.
  boost::asio::awaitable<void> add_key(std::int64_t tg_id, std::string key);

  // Telegram delivers an update again when the bot stopped before confirming it, so one payment
  // message can arrive twice. While the payment message of a user's chat is handled, the update
  // pipeline names its charge id here: add_payment then records the payment under it (once) and
  // update_balance credits it in the same transaction that marks it credited (once).
  class ExpectedCharge {
  public:
    ExpectedCharge(Database& database, std::int64_t tg_id, std::string charge_id);
    ~ExpectedCharge();
    ExpectedCharge(const ExpectedCharge&) = delete;
    ExpectedCharge& operator=(const ExpectedCharge&) = delete;

  private:
    Database* database_;
    std::int64_t tg_id_;
    std::string charge_id_;
  };

  boost::asio::awaitable<ChargeState> charge_state(std::string charge_id);
  // The charge id named for the payment being handled in the user's chat, if any.
  [[nodiscard]] std::optional<std::string> expected_charge(std::int64_t tg_id) const;

  // The notices of credited payments that Telegram has not accepted yet, oldest first.
  boost::asio::awaitable<std::vector<PaymentNotice>> pending_notices();
  boost::asio::awaitable<void> mark_notice(std::string charge_id, NoticeState state,
                                           std::optional<std::string> error = std::nullopt);

  // Writes to the database and commits; DatabaseUnavailable (or DatabaseError) when it cannot.
  // The bot checks this at start: a database it cannot write would lose every payment.
  boost::asio::awaitable<void> check_writable();

  // The inbox of received updates and the conversation storage, in this database.
  std::shared_ptr<framework::Inbox> inbox();
  std::shared_ptr<framework::BaseStorage> conversation_storage();

private:
  struct Impl;
  explicit Database(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Converts an amount to hundredths; framework::ValueError for a value that is not finite or does
// not fit.
std::int64_t to_minor_units(double amount);
// "1234.50" for 123450.
std::string format_minor_units(std::int64_t amount_minor);

}  // namespace host
