#pragma once

// The host's database: users, balances, payments and keys, the notices of credited payments, the
// inbox of received updates and the conversations, in SQLite or PostgreSQL (open_database). No
// operation blocks the event loop. Failures are raised as DatabaseUnavailable when the database
// cannot be used right now (locked past the busy timeout, read-only, full, damaged, the server
// out of reach or refusing connections, a transaction that lost a race and may simply be run
// again), as DatabaseError for anything else, or as framework::ValueError for an amount that
// cannot be stored.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/errors.hpp"
#include "framework/chat_claims.hpp"
#include "framework/inbox.hpp"
#include "framework/storage.hpp"
#include "host/session.hpp"

namespace host {

class DatabaseError : public framework::Error {
public:
  using framework::Error::Error;
};

// Locked, read-only, full, damaged or out of reach: worth trying again once that is mended. The
// bot's runner then runs the whole update again later, which is safe: every write is either
// idempotent or keyed by the payment's charge id.
class DatabaseUnavailable : public framework::StorageUnavailable {
public:
  using framework::StorageUnavailable::StorageUnavailable;
};

// No connection could be made, and not because the server refused the login: no server there
// yet, one starting up or out of connections, a network not up. Nothing says a setting is wrong.
class DatabaseUnreachable : public DatabaseUnavailable {
public:
  using DatabaseUnavailable::DatabaseUnavailable;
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
  bool credited = false;
  // The Telegram Stars paid; none for a payment recorded before they were kept.
  std::optional<std::int64_t> stars_paid;
  std::optional<std::string> refunded_at;  // UTC, "YYYY-MM-DD HH:MM:SS"; none while not refunded
  // Why the bot refused to credit the payment (a payload or currency its invoices never carry);
  // none for every payment it accepted.
  std::optional<std::string> refusal;

  friend bool operator==(const PaymentRecord&, const PaymentRecord&) = default;
};

// A payment message the bot will not credit, kept so that the operator sees it.
struct RefusedPayment {
  std::int64_t tg_id = 0;
  std::string telegram_payment_charge_id;
  std::optional<std::int64_t> stars_paid;
  std::string reason;
};

// The refund of a payment, as the ledger applies it (Database::apply_refund).
struct RefundRequest {
  std::string telegram_payment_charge_id;
  // Unless set, a refund that would take the balance below zero changes nothing.
  bool allow_negative = false;
  // A charge the ledger lacks (its payment message never arrived) is recorded under this user,
  // refunded and never credited; none: it is only reported unknown.
  std::optional<std::int64_t> unknown_charge_user;
  std::optional<std::int64_t> stars_paid;  // for that record
};

struct RefundOutcome {
  enum class State {
    applied,           // refunded now: the credited amount (if any) taken from the balance
    already_refunded,  // refunded before; nothing changed
    unknown_charge,    // no payment has this charge id; nothing changed
    would_go_negative,  // the balance is below the amount; nothing changed
  };
  State state = State::unknown_charge;
  std::int64_t tg_id = 0;
  // What the refund takes (or took) from the balance: the amount credited, 0 for a payment that
  // was never credited.
  std::int64_t amount_minor = 0;
  std::int64_t balance_minor = 0;          // after the refund, or as it is when nothing changed
  std::optional<std::string> refunded_at;  // UTC, for applied and already_refunded

  friend bool operator==(const RefundOutcome&, const RefundOutcome&) = default;
};

// How a claim on a chat lasts (Database::chat_claims): its holder renews it every
// `renew_every` while it lives; one not renewed for `lease` (its process died, or lost the
// database) is free for another process.
struct ChatClaimOptions {
  std::chrono::milliseconds lease{std::chrono::seconds(6)};
  std::chrono::milliseconds renew_every{std::chrono::seconds(1)};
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
  refused,   // recorded as refused (RefusedPayment): never credited
  refunded,  // refunded (credited before or not): never credited again
};

// Everything the bot keeps about its users, as copy-database moves it to another database. The
// times are UTC, "YYYY-MM-DD HH:MM:SS".
struct StoredUser {
  std::int64_t tg_id = 0;
  std::optional<std::string> username;
  std::optional<std::string> first_name;  // none for a user first met by a payment
  std::optional<std::string> last_name;
  std::optional<std::string> language_code;
  bool is_bot = false;
  std::string created_at;

  friend bool operator==(const StoredUser&, const StoredUser&) = default;
};

struct StoredBalance {
  std::int64_t tg_id = 0;
  std::int64_t balance_minor = 0;

  friend bool operator==(const StoredBalance&, const StoredBalance&) = default;
};

struct StoredKey {
  std::int64_t id = 0;
  std::int64_t tg_id = 0;
  std::string key;
  std::string created_at;

  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct StoredNotice {
  std::string telegram_payment_charge_id;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;
  std::string state;  // "pending", "sent" or "refused"
  std::string created_at;
  std::optional<std::string> last_error;

  friend bool operator==(const StoredNotice&, const StoredNotice&) = default;
};

struct DatabaseContents {
  std::vector<StoredUser> users;
  std::vector<StoredBalance> balances;
  std::vector<PaymentRecord> payments;  // with their ids, charge ids and credited flags
  std::vector<StoredKey> keys;
  std::vector<StoredNotice> notices;

  friend bool operator==(const DatabaseContents&, const DatabaseContents&) = default;
};

// The host's storage. Two engines implement it: SQLite, a file on this machine that needs no
// server (the default), and PostgreSQL, which several replicas of the bot can share. Every
// operation runs off the event loop and resumes the caller on its own executor.
class Database {
public:
  Database() = default;
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The module's operations.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> get_key_count(std::int64_t tg_id) = 0;
  virtual boost::asio::awaitable<bool> check_user_exists(std::int64_t tg_id) = 0;
  // Stores a new user; a user who is already stored is left as is.
  virtual boost::asio::awaitable<void> add_user(AddUserParams params) = 0;
  // Records a payment of `amount` (in the balance's currency) made with `payment_system`. Under
  // a charge id a payment is recorded once: Telegram delivers a payment message again when the
  // bot stopped before confirming it, and the record made the first time stays the only one.
  // `stars_paid` is what the user paid in Telegram Stars, when known.
  virtual boost::asio::awaitable<void> add_payment(std::int64_t tg_id, double amount,
                                                   std::string payment_system,
                                                   std::optional<std::string> charge_id,
                                                   std::optional<std::int64_t> stars_paid =
                                                       std::nullopt) = 0;
  // Adds `amount` to the user's balance; a user not stored yet is created with that balance.
  // The credit of a payment recorded under `charge_id` happens once, in the transaction that
  // marks the payment credited and writes its pending notice; a payment refused or refunded is
  // never credited. True when this call credited, false when it found the payment credited,
  // refused or refunded already.
  virtual boost::asio::awaitable<bool> update_balance(std::int64_t tg_id, double amount,
                                                      std::optional<std::string> charge_id) = 0;
  // Records a payment the bot will not credit, under its charge id; a payment credited already
  // is left as it is.
  virtual boost::asio::awaitable<void> refuse_payment(RefusedPayment payment) = 0;
  // Applies a refund in one transaction keyed by the charge id: the payment is marked refunded
  // (once: a second refund finds it refunded) and what was credited for it is taken from the
  // balance.
  virtual boost::asio::awaitable<RefundOutcome> apply_refund(RefundRequest request) = 0;

  // Operator reads.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> get_balance_minor(std::int64_t tg_id) = 0;
  // Every payment, or one user's, in the order recorded.
  virtual boost::asio::awaitable<std::vector<PaymentRecord>> list_payments(
      std::optional<std::int64_t> tg_id) = 0;
  // Gives the user a key (the host's product); used by tests and the operator.
  virtual boost::asio::awaitable<void> add_key(std::int64_t tg_id, std::string key) = 0;

  virtual boost::asio::awaitable<ChargeState> charge_state(std::string charge_id) = 0;
  // The payment recorded under the charge id, if any.
  virtual boost::asio::awaitable<std::optional<PaymentRecord>> find_payment(
      std::string charge_id) = 0;

  // The notices of credited payments that Telegram has not accepted yet, oldest first.
  virtual boost::asio::awaitable<std::vector<PaymentNotice>> pending_notices() = 0;
  virtual boost::asio::awaitable<void> mark_notice(std::string charge_id, NoticeState state,
                                                   std::optional<std::string> error) = 0;

  // Writes to the database and commits; DatabaseUnavailable (or DatabaseError) when it cannot.
  // The bot checks this at start: a database it cannot write would lose every payment.
  virtual boost::asio::awaitable<void> check_writable() = 0;

  // Everything the bot keeps about its users, as of one moment (not the inbox, not the
  // conversations), in the order of their keys.
  virtual boost::asio::awaitable<DatabaseContents> read_contents() = 0;
  // Writes `contents` in one transaction, keeping the ids of payments and keys. Refused with
  // DatabaseError when the database holds users or payments already: it is meant for a new one.
  virtual boost::asio::awaitable<void> load_contents(DatabaseContents contents) = 0;

  // The inbox of received updates and the conversation storage, in this database.
  virtual std::shared_ptr<framework::Inbox> inbox() = 0;
  virtual std::shared_ptr<framework::BaseStorage> conversation_storage() = 0;
  // Claims on chats for processes that share this database's inbox (replicas); none when the
  // engine serves one process only (SQLite).
  std::shared_ptr<framework::ChatClaims> chat_claims() { return chat_claims(ChatClaimOptions{}); }
  virtual std::shared_ptr<framework::ChatClaims> chat_claims(const ChatClaimOptions& /*options*/) {
    return nullptr;
  }
};

// The database a DATABASE_URL names.
struct DatabaseUrl {
  enum class Engine { sqlite, postgresql };

  // "sqlite:PATH" (also "sqlite:///absolute/path", and "sqlite::memory:" for a private database
  // in memory), or "postgresql://..." / "postgres://..." as libpq reads it. Throws DatabaseError
  // saying what is wrong without repeating the URL, which may carry a password.
  static DatabaseUrl parse(std::string_view url);

  Engine engine = Engine::sqlite;
  // The SQLite file, or the PostgreSQL URL as given (a secret: it may carry a password).
  std::string target = "stars.db";

  // The URL again, in the form parse() reads: "sqlite:PATH" or the PostgreSQL URL.
  [[nodiscard]] std::string url() const;
  // For messages, after "the database": "'PATH'" for a file, "'stars' on the PostgreSQL server
  // db.internal:5432" for PostgreSQL (what the URL names of the database, host and port); never
  // the URL, which may carry a password.
  [[nodiscard]] std::string description() const;
};

// Told how long each transaction on the database's own threads took (SQLite: a group of writes
// committed together, or a read that had to wait for the worker; PostgreSQL: one operation).
// Called on those threads: it must be quick, must not throw, and may be called from several
// threads at once.
class TransactionObserver {
public:
  virtual ~TransactionObserver() = default;
  virtual void transaction_ended(std::chrono::steady_clock::duration took) = 0;
};

struct DatabaseOptions {
  std::shared_ptr<TransactionObserver> transactions;
};

// Opens (creating or upgrading the schema if needed) the database the URL names.
std::shared_ptr<Database> open_database(std::string_view url, const DatabaseOptions& options = {});
// Opens the database the URL names for reading it only. A SQLite file is opened read-only: it
// may be a read-only file, nothing is made, upgraded or written, and a file whose schema is not
// this program's version is refused (DatabaseError) rather than read wrongly. A PostgreSQL
// database is opened as open_database opens it.
std::shared_ptr<Database> open_database_for_reading(std::string_view url);

// Converts an amount to hundredths; framework::ValueError for a value that is not finite or does
// not fit.
std::int64_t to_minor_units(double amount);
// "1234.50" for 123450.
std::string format_minor_units(std::int64_t amount_minor);

}  // namespace host
