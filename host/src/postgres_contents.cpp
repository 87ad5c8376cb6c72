// What the PostgreSQL database keeps about the bot's users, read out whole and written into a new
// database: the two ends of copy-database.

#include <utility>

#include "postgres_connection.hpp"
#include "postgres_database.hpp"
#include "postgres_payment_row.hpp"
#include "host/database_contents.hpp"
#include "host/database_errors.hpp"

namespace host {

using postgres::Connection;
using postgres::CopyIn;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

namespace {

// One moment of the database, whatever commits meanwhile.
constexpr const char* kBeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// The times in the form the SQLite engine keeps them, in UTC; the loading session reads them so.
constexpr const char* kUseUtc = "SET LOCAL TIME ZONE 'UTC'";
constexpr const char* kSelectUsers =
    "SELECT tg_id, username, first_name, last_name, language_code, is_bot, "
    "to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') FROM users ORDER BY tg_id";
constexpr const char* kSelectBalances = "SELECT tg_id, balance_minor FROM balances ORDER BY tg_id";
// The columns postgres::read_payment reads.
constexpr const char* kSelectPayments =
    "SELECT id, tg_id, amount_minor, payment_system, to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), "
    "telegram_payment_charge_id, credited, stars_paid, "
    "to_char(refunded_at, 'YYYY-MM-DD HH24:MI:SS'), refusal FROM payments ORDER BY id";
constexpr const char* kSelectKeys =
    "SELECT id, tg_id, \"key\", to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') FROM keys ORDER BY id";
constexpr const char* kSelectNotices =
    "SELECT telegram_payment_charge_id, tg_id, amount_minor, state, "
    "to_char(created_at, 'YYYY-MM-DD HH24:MI:SS'), last_error, paid_in_chat FROM payment_notices "
    "ORDER BY telegram_payment_charge_id";
// A bot writing meanwhile waits until the copy has committed or failed.
constexpr const char* kLockOwned = "LOCK TABLE users, payments IN EXCLUSIVE MODE";
constexpr const char* kCountOwned =
    "SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM payments)";
constexpr const char* kCopyUsers =
    "COPY users (tg_id, username, first_name, last_name, language_code, is_bot, created_at) "
    "FROM STDIN";
constexpr const char* kCopyBalances = "COPY balances (tg_id, balance_minor) FROM STDIN";
constexpr const char* kCopyPayments =
    "COPY payments (id, tg_id, amount_minor, payment_system, created_at, "
    "telegram_payment_charge_id, credited, stars_paid, refunded_at, refusal) FROM STDIN";
constexpr const char* kCopyKeys = "COPY keys (id, tg_id, \"key\", created_at) FROM STDIN";
constexpr const char* kCopyNotices =
    "COPY payment_notices (telegram_payment_charge_id, tg_id, amount_minor, state, created_at, "
    "last_error, paid_in_chat) FROM STDIN";
// Ids given explicitly do not move the identity sequences: the next payment or key the bot
// records must come after the copied ones.
constexpr const char* kAdvanceIds =
    "SELECT setval(pg_get_serial_sequence('payments', 'id'), COALESCE(MAX(id), 0) + 1, false) "
    "FROM payments; "
    "SELECT setval(pg_get_serial_sequence('keys', 'id'), COALESCE(MAX(id), 0) + 1, false) "
    "FROM keys";

}  // namespace

boost::asio::awaitable<DatabaseContents> PostgresDatabase::read_contents() {
  auto work = [](Connection& connection) {
    DatabaseContents contents;
    Transaction snapshot(connection, kBeginSnapshot);
    connection.execute(kUseUtc);
    const Result users = connection.query(kSelectUsers);
    for (int row = 0; row < users.rows(); ++row) {
      contents.users.push_back({.tg_id = users.int64_at(row, 0),
                                .username = users.optional_string_at(row, 1),
                                .first_name = users.optional_string_at(row, 2),
                                .last_name = users.optional_string_at(row, 3),
                                .language_code = users.optional_string_at(row, 4),
                                .is_bot = users.bool_at(row, 5),
                                .created_at = users.string_at(row, 6)});
    }
    const Result balances = connection.query(kSelectBalances);
    for (int row = 0; row < balances.rows(); ++row) {
      contents.balances.push_back(
          {.tg_id = balances.int64_at(row, 0), .balance_minor = balances.int64_at(row, 1)});
    }
    const Result payments = connection.query(kSelectPayments);
    for (int row = 0; row < payments.rows(); ++row) {
      contents.payments.push_back(postgres::read_payment(payments, row));
    }
    const Result keys = connection.query(kSelectKeys);
    for (int row = 0; row < keys.rows(); ++row) {
      contents.keys.push_back({.id = keys.int64_at(row, 0),
                               .tg_id = keys.int64_at(row, 1),
                               .key = keys.string_at(row, 2),
                               .created_at = keys.string_at(row, 3)});
    }
    const Result notices = connection.query(kSelectNotices);
    for (int row = 0; row < notices.rows(); ++row) {
      contents.notices.push_back({.telegram_payment_charge_id = notices.string_at(row, 0),
                                  .tg_id = notices.int64_at(row, 1),
                                  .amount_minor = notices.int64_at(row, 2),
                                  .state = notices.string_at(row, 3),
                                  .created_at = notices.string_at(row, 4),
                                  .last_error = notices.optional_string_at(row, 5),
                                  .paid_in_chat = notices.optional_int64_at(row, 6)});
    }
    snapshot.commit();
    return contents;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::load_contents(DatabaseContents contents) {
  auto work = [contents = std::move(contents)](Connection& connection) {
    Transaction transaction(connection);
    connection.execute(kUseUtc);
    connection.execute(kLockOwned);
    if (connection.query(kCountOwned).int64_at(0, 0) != 0) {
      throw DatabaseError(
          "database: the database holds users or payments already; copy into a new one");
    }
    {
      CopyIn users(connection, kCopyUsers);
      for (const auto& user : contents.users) {
        users.int64(user.tg_id)
            .optional_text(user.username)
            .optional_text(user.first_name)
            .optional_text(user.last_name)
            .optional_text(user.language_code)
            .boolean(user.is_bot)
            .text(user.created_at)
            .end_row();
      }
      users.finish();
    }
    {
      CopyIn balances(connection, kCopyBalances);
      for (const auto& balance : contents.balances) {
        balances.int64(balance.tg_id).int64(balance.balance_minor).end_row();
      }
      balances.finish();
    }
    {
      CopyIn payments(connection, kCopyPayments);
      for (const auto& payment : contents.payments) {
        payments.int64(payment.id)
            .int64(payment.tg_id)
            .int64(payment.amount_minor)
            .text(payment.payment_system)
            .text(payment.created_at)
            .optional_text(payment.telegram_payment_charge_id)
            .boolean(payment.credited)
            .optional_int64(payment.stars_paid)
            .optional_text(payment.refunded_at)
            .optional_text(payment.refusal)
            .end_row();
      }
      payments.finish();
    }
    {
      CopyIn keys(connection, kCopyKeys);
      for (const auto& key : contents.keys) {
        keys.int64(key.id).int64(key.tg_id).text(key.key).text(key.created_at).end_row();
      }
      keys.finish();
    }
    {
      CopyIn notices(connection, kCopyNotices);
      for (const auto& notice : contents.notices) {
        notices.text(notice.telegram_payment_charge_id)
            .int64(notice.tg_id)
            .int64(notice.amount_minor)
            .text(notice.state)
            .text(notice.created_at)
            .optional_text(notice.last_error)
            .optional_int64(notice.paid_in_chat)
            .end_row();
      }
      notices.finish();
    }
    connection.execute(kAdvanceIds);
    transaction.commit();
  };
  co_await pool_->run(std::move(work));
}

}  // namespace host
