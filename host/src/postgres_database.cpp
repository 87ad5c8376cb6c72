#include "postgres_database.hpp"

#include <utility>

#include "postgres_chat_claims.hpp"
#include "postgres_conversation_storage.hpp"
#include "ledger_charge_state.hpp"
#include "postgres_inbox.hpp"
#include "postgres_ledger_session.hpp"
#include "postgres_payment_row.hpp"
#include "postgres_schema.hpp"
#include "host/chat_claim_options.hpp"
#include "host/money.hpp"
#include "host/new_user.hpp"
#include "host/payment_records.hpp"
#include "host/transaction_observer.hpp"

namespace host {

using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

namespace {

// --- SQL (the schema is in postgres_schema.cpp) ------------------------------------------------

constexpr const char* kCountKeys = "SELECT COUNT(*) FROM keys WHERE tg_id = $1";
constexpr const char* kFindUser = "SELECT 1 FROM users WHERE tg_id = $1";
constexpr const char* kInsertUser =
    "INSERT INTO users (tg_id, username, first_name, last_name, language_code, is_bot) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertBareUser =
    "INSERT INTO users (tg_id) VALUES ($1) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertZeroBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES ($1, 0) ON CONFLICT (tg_id) DO NOTHING";
// A sum past the bigint's range raises numeric_value_out_of_range: the credit fails whole.
constexpr const char* kAddToBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES ($1, $2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance_minor = balances.balance_minor + "
    "excluded.balance_minor";
constexpr const char* kInsertPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, stars_paid) VALUES ($1, $2, $3, $4)";
// Of two replicas recording the same payment at once, the second waits for the first's row and
// then leaves it alone.
constexpr const char* kInsertChargedPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, stars_paid, "
    "telegram_payment_charge_id) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
// Decides who credits: the row is locked by the first transaction to mark it; another waits for
// that one to end and then, at READ COMMITTED, reads the row again, finds it credited and marks
// nothing.
constexpr const char* kMarkCredited =
    "UPDATE payments SET credited = true WHERE telegram_payment_charge_id = $1 AND NOT credited "
    "AND refusal IS NULL AND refunded_at IS NULL RETURNING id";
constexpr const char* kSelectBalance = "SELECT balance_minor FROM balances WHERE tg_id = $1";
// The columns postgres::read_payment reads; the times as the SQLite engine keeps them, in UTC.
constexpr const char* kSelectPayments =
    "SELECT id, tg_id, amount_minor, payment_system, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
    "telegram_payment_charge_id, credited, stars_paid, "
    "to_char(refunded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), refusal FROM payments "
    "WHERE $1::bigint IS NULL OR tg_id = $1::bigint ORDER BY id";
constexpr const char* kInsertKey = "INSERT INTO keys (tg_id, \"key\") VALUES ($1, $2)";
constexpr const char* kInsertNotice =
    "INSERT INTO payment_notices (telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat) "
    "VALUES ($1, $2, $3, $4) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kWriteProbe =
    "INSERT INTO bot_meta (name, value) VALUES ('last_write_check', now()::text) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";

}  // namespace

// --- PostgresDatabase -------------------------------------------------------------------------

std::shared_ptr<PostgresDatabase> PostgresDatabase::open(
    const std::string& url, std::shared_ptr<TransactionObserver> transactions) {
  postgres::PoolOptions options{.url = url, .transactions = std::move(transactions)};
  return std::make_shared<PostgresDatabase>(
      postgres::Pool::open(std::move(options), &postgres::migrate), url);
}

boost::asio::awaitable<std::optional<std::int64_t>> PostgresDatabase::get_key_count(
    std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    return connection.query(kCountKeys, Params().int64(tg_id)).int64_at(0, 0);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<bool> PostgresDatabase::check_user_exists(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) {
    return connection.query(kFindUser, Params().int64(tg_id)).rows() > 0;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::add_user(AddUserParams params) {
  auto work = [params = std::move(params)](Connection& connection) {
    Transaction transaction(connection);
    connection.query(kInsertUser, Params()
                                      .int64(params.tg_id)
                                      .optional_text(params.username)
                                      .text(params.first_name)
                                      .optional_text(params.last_name)
                                      .optional_text(params.language_code)
                                      .boolean(params.is_bot));
    connection.query(kInsertZeroBalance, Params().int64(params.tg_id));
    transaction.commit();
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::add_payment(std::int64_t tg_id, double amount,
                                                           std::string payment_system,
                                                           std::optional<std::string> charge_id,
                                                           std::optional<std::int64_t> stars_paid) {
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, payment_system = std::move(payment_system),
               charge_id = std::move(charge_id), stars_paid](Connection& connection) {
    Params params;
    params.int64(tg_id).int64(amount_minor).text(payment_system).optional_int64(stars_paid);
    if (charge_id) {
      // A payment delivered again keeps its first record.
      connection.query(kInsertChargedPayment, params.text(*charge_id));
      return;
    }
    connection.query(kInsertPayment, params);
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<bool> PostgresDatabase::update_balance(
    std::int64_t tg_id, double amount, std::optional<std::string> charge_id,
    std::optional<std::int64_t> paid_in_chat) {
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, charge_id = std::move(charge_id),
               paid_in_chat](Connection& connection) {
    Transaction transaction(connection);
    if (charge_id) {
      const bool marked = connection.query(kMarkCredited, Params().text(*charge_id)).rows() > 0;
      const char* const flags = postgres::statement_text(ledger::Statement::charge_flags);
      if (!marked && connection.query(flags, Params().text(*charge_id)).rows() > 0) {
        // Credited before (by this replica or another), refused or refunded: the transaction
        // rolls back.
        return false;
      }
    }
    // A payment may arrive for a user the bot has not stored yet; the credit must not be lost.
    connection.query(kInsertBareUser, Params().int64(tg_id));
    connection.query(kAddToBalance, Params().int64(tg_id).int64(amount_minor));
    if (charge_id) {
      connection.query(
          kInsertNotice,
          Params().text(*charge_id).int64(tg_id).int64(amount_minor).optional_int64(paid_in_chat));
    }
    transaction.commit();
    return true;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<ChargeState> PostgresDatabase::charge_state(std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) {
    postgres::LedgerSession session(connection, ledger::Access::read);
    return ledger::charge_state(session, charge_id);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::optional<std::int64_t>> PostgresDatabase::get_balance_minor(
    std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    const Result result = connection.query(kSelectBalance, Params().int64(tg_id));
    if (result.rows() == 0) return std::nullopt;
    return result.int64_at(0, 0);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<PaymentRecord>> PostgresDatabase::list_payments(
    std::optional<std::int64_t> tg_id) {
  auto work = [tg_id](Connection& connection) {
    const Result result = connection.query(kSelectPayments, Params().optional_int64(tg_id));
    std::vector<PaymentRecord> payments;
    payments.reserve(static_cast<std::size_t>(result.rows()));
    for (int row = 0; row < result.rows(); ++row)
      payments.push_back(postgres::read_payment(result, row));
    return payments;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::add_key(std::int64_t tg_id, std::string key) {
  auto work = [tg_id, key = std::move(key)](Connection& connection) {
    connection.query(kInsertKey, Params().int64(tg_id).text(key));
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::check_writable() {
  auto work = [](Connection& connection) { connection.query(kWriteProbe); };
  co_await pool_->run(std::move(work));
}

std::shared_ptr<framework::Inbox> PostgresDatabase::inbox() {
  return std::make_shared<PostgresInbox>(pool_);
}

std::shared_ptr<framework::BaseStorage> PostgresDatabase::conversation_storage() {
  return std::make_shared<PostgresConversationStorage>(pool_);
}

std::shared_ptr<framework::ChatClaims> PostgresDatabase::chat_claims(
    const ChatClaimOptions& options) {
  return std::make_shared<PostgresChatClaims>(url_, options);
}

}  // namespace host
