#include "sqlite_database.hpp"

#include <utility>

#include "ledger_charge_state.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_conversation_storage.hpp"
#include "sqlite_inbox.hpp"
#include "sqlite_ledger_session.hpp"
#include "sqlite_payment_row.hpp"
#include "sqlite_schema.hpp"
#include "sqlite_worker.hpp"
#include "host/money.hpp"
#include "host/new_user.hpp"
#include "host/payment_records.hpp"
#include "host/transaction_observer.hpp"

namespace host {

using sqlite::Connection;
using sqlite::WriteTransaction;

namespace {

// --- SQL (the schema is in sqlite_schema.cpp) ----------------------------------------------

constexpr const char* kCountKeys = "SELECT COUNT(*) FROM keys WHERE tg_id = ?1";
constexpr const char* kFindUser = "SELECT 1 FROM users WHERE tg_id = ?1";
constexpr const char* kInsertUser =
    "INSERT INTO users (tg_id, username, first_name, last_name, language_code, is_bot) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertBareUser =
    "INSERT INTO users (tg_id) VALUES (?1) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertZeroBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, 0) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kAddToBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, ?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance_minor = balance_minor + excluded.balance_minor";
constexpr const char* kInsertPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, stars_paid) VALUES (?1, ?2, ?3, ?5)";
constexpr const char* kInsertChargedPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kMarkCredited =
    "UPDATE payments SET credited = 1 WHERE telegram_payment_charge_id = ?1";
constexpr const char* kSelectBalance = "SELECT balance_minor FROM balances WHERE tg_id = ?1";
// The columns sqlite::read_payment reads.
constexpr const char* kSelectPayments =
    "SELECT id, tg_id, amount_minor, payment_system, created_at, telegram_payment_charge_id, "
    "credited, stars_paid, refunded_at, refusal FROM payments "
    "WHERE ?1 IS NULL OR tg_id = ?1 ORDER BY id";
constexpr const char* kInsertKey = "INSERT INTO keys (tg_id, \"key\") VALUES (?1, ?2)";
constexpr const char* kInsertNotice =
    "INSERT INTO payment_notices (telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kWriteProbe =
    "INSERT INTO bot_meta (name, value) VALUES ('last_write_check', datetime('now')) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";

}  // namespace

// --- SqliteDatabase ---------------------------------------------------------------------------

std::shared_ptr<SqliteDatabase> SqliteDatabase::open(
    const std::string& path, std::shared_ptr<TransactionObserver> transactions) {
  return std::make_shared<SqliteDatabase>(
      sqlite::Worker::open(path, &sqlite::migrate, std::move(transactions)));
}

std::shared_ptr<SqliteDatabase> SqliteDatabase::open_read_only(const std::string& path) {
  return std::make_shared<SqliteDatabase>(
      sqlite::Worker::open_read_only(path, &sqlite::check_readable));
}

boost::asio::awaitable<std::optional<std::int64_t>> SqliteDatabase::get_key_count(
    std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    auto statement = connection.prepare(kCountKeys);
    statement.bind_int64(1, tg_id);
    statement.next_row();
    return statement.int64_at(0);
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<bool> SqliteDatabase::check_user_exists(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) {
    auto statement = connection.prepare(kFindUser);
    statement.bind_int64(1, tg_id);
    return statement.next_row();
  };
  co_return co_await worker_->read(std::move(work));
}

// The user and the zero balance commit together, so a failure between the two inserts leaves
// neither. Calling it again for the same user changes nothing.
boost::asio::awaitable<void> SqliteDatabase::add_user(AddUserParams params) {
  auto work = [params = std::move(params)](Connection& connection) {
    WriteTransaction transaction(connection);
    connection.prepare(kInsertUser)
        .bind_int64(1, params.tg_id)
        .bind_optional_text(2, params.username)
        .bind_text(3, params.first_name)
        .bind_optional_text(4, params.last_name)
        .bind_optional_text(5, params.language_code)
        .bind_int64(6, params.is_bot ? 1 : 0)
        .run();
    connection.prepare(kInsertZeroBalance).bind_int64(1, params.tg_id).run();
    transaction.commit();
  };
  co_await worker_->run(std::move(work));
}

// Only records the payment; the balance moves in update_balance. Each path runs one statement,
// which SQLite applies whole or not at all, so no explicit transaction is needed.
boost::asio::awaitable<void> SqliteDatabase::add_payment(std::int64_t tg_id, double amount,
                                                         std::string payment_system,
                                                         std::optional<std::string> charge_id,
                                                         std::optional<std::int64_t> stars_paid) {
  // Converted before the work is handed over, so the record and later sums use whole minor units
  // and not floating point.
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, payment_system = std::move(payment_system),
               charge_id = std::move(charge_id), stars_paid](Connection& connection) {
    if (charge_id) {
      // A payment delivered again keeps its first record.
      connection.prepare(kInsertChargedPayment)
          .bind_int64(1, tg_id)
          .bind_int64(2, amount_minor)
          .bind_text(3, payment_system)
          .bind_text(4, *charge_id)
          .bind_optional_int64(5, stars_paid)
          .run();
      return;
    }
    // Without a charge id there is nothing to recognise a repeat by, so every call adds a record.
    connection.prepare(kInsertPayment)
        .bind_int64(1, tg_id)
        .bind_int64(2, amount_minor)
        .bind_text(3, payment_system)
        .bind_optional_int64(5, stars_paid)
        .run();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<bool> SqliteDatabase::update_balance(
    std::int64_t tg_id, double amount, std::optional<std::string> charge_id,
    std::optional<std::int64_t> paid_in_chat) {
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, charge_id = std::move(charge_id),
               paid_in_chat](Connection& connection) {
    WriteTransaction transaction(connection);
    if (charge_id) {
      auto recorded = connection.prepare(sqlite::statement_text(ledger::Statement::charge_flags));
      recorded.bind_text(1, *charge_id);
      if (recorded.next_row()) {
        // Credited, refused or refunded before: the transaction rolls back.
        if (recorded.int64_at(0) != 0 || recorded.int64_at(1) != 0 || recorded.int64_at(2) != 0) {
          return false;
        }
        connection.prepare(kMarkCredited).bind_text(1, *charge_id).run();
      }
    }
    // A payment may arrive for a user the bot has not stored yet; the credit must not be lost.
    connection.prepare(kInsertBareUser).bind_int64(1, tg_id).run();
    connection.prepare(kAddToBalance).bind_int64(1, tg_id).bind_int64(2, amount_minor).run();
    if (charge_id) {
      connection.prepare(kInsertNotice)
          .bind_text(1, *charge_id)
          .bind_int64(2, tg_id)
          .bind_int64(3, amount_minor)
          .bind_optional_int64(4, paid_in_chat)
          .run();
    }
    transaction.commit();
    return true;
  };
  // The user is told of the credit once it has committed: it must survive a power cut, and its
  // sync keeps the payment's record, committed just before, too.
  co_return co_await worker_->run(std::move(work), sqlite::Durability::power_loss);
}

boost::asio::awaitable<ChargeState> SqliteDatabase::charge_state(std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) {
    sqlite::LedgerSession session(connection, ledger::Access::read);
    return ledger::charge_state(session, charge_id);
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<std::optional<std::int64_t>> SqliteDatabase::get_balance_minor(
    std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    auto statement = connection.prepare(kSelectBalance);
    statement.bind_int64(1, tg_id);
    if (!statement.next_row()) return std::nullopt;
    return statement.int64_at(0);
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<std::vector<PaymentRecord>> SqliteDatabase::list_payments(
    std::optional<std::int64_t> tg_id) {
  auto work = [tg_id](Connection& connection) {
    auto statement = connection.prepare(kSelectPayments);
    // An empty optional binds NULL, which makes the query's first condition true for every row and
    // lists all users' payments. With a tg_id only that user's rows match.
    statement.bind_optional_int64(1, tg_id);
    std::vector<PaymentRecord> payments;
    while (statement.next_row()) payments.push_back(sqlite::read_payment(statement));
    return payments;
  };
  co_return co_await worker_->read(std::move(work));
}

// There is no conflict clause, so a key that breaks a constraint of the table throws DatabaseError
// instead of being ignored.
boost::asio::awaitable<void> SqliteDatabase::add_key(std::int64_t tg_id, std::string key) {
  auto work = [tg_id, key = std::move(key)](Connection& connection) {
    connection.prepare(kInsertKey).bind_int64(1, tg_id).bind_text(2, key).run();
  };
  co_await worker_->run(std::move(work));
}

// Proves that writing works by really writing, since a full disk or a read-only file may not show
// in a read. Failure arrives as an exception from the begin, the insert or the commit; a normal
// return means it succeeded.
boost::asio::awaitable<void> SqliteDatabase::check_writable() {
  auto work = [](Connection& connection) {
    WriteTransaction transaction(connection);
    connection.prepare(kWriteProbe).run();
    transaction.commit();
  };
  co_await worker_->run(std::move(work));
}

std::shared_ptr<framework::Inbox> SqliteDatabase::inbox() {
  return std::make_shared<SqliteInbox>(worker_);
}

// Each call makes a new object, but all share this worker and hold a reference to it, so the
// storage stays usable after this SqliteDatabase is gone.
std::shared_ptr<framework::BaseStorage> SqliteDatabase::conversation_storage() {
  return std::make_shared<SqliteConversationStorage>(worker_);
}

}  // namespace host
