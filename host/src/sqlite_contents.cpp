// What the SQLite database keeps about the bot's users, read out whole and written into a new
// database: the two ends of copy-database.

#include <utility>

#include "sqlite_connection.hpp"
#include "sqlite_database.hpp"
#include "sqlite_payment_row.hpp"

namespace host {

using sqlite::Connection;

namespace {

constexpr const char* kSelectUsers =
    "SELECT tg_id, username, first_name, last_name, language_code, is_bot, created_at FROM users "
    "ORDER BY tg_id";
constexpr const char* kSelectBalances = "SELECT tg_id, balance_minor FROM balances ORDER BY tg_id";
// The columns sqlite::read_payment reads.
constexpr const char* kSelectPayments =
    "SELECT id, tg_id, amount_minor, payment_system, created_at, telegram_payment_charge_id, "
    "credited, stars_paid, refunded_at, refusal FROM payments ORDER BY id";
constexpr const char* kSelectKeys = "SELECT id, tg_id, \"key\", created_at FROM keys ORDER BY id";
constexpr const char* kSelectNotices =
    "SELECT telegram_payment_charge_id, tg_id, amount_minor, state, created_at, last_error, "
    "paid_in_chat FROM payment_notices ORDER BY telegram_payment_charge_id";
constexpr const char* kCountOwned =
    "SELECT (SELECT COUNT(*) FROM users) + (SELECT COUNT(*) FROM payments)";
constexpr const char* kInsertUser =
    "INSERT INTO users (tg_id, username, first_name, last_name, language_code, is_bot, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, ?2)";
constexpr const char* kInsertPayment =
    "INSERT INTO payments (id, tg_id, amount_minor, payment_system, created_at, "
    "telegram_payment_charge_id, credited, stars_paid, refunded_at, refusal) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
constexpr const char* kInsertKey =
    "INSERT INTO keys (id, tg_id, \"key\", created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kInsertNotice =
    "INSERT INTO payment_notices (telegram_payment_charge_id, tg_id, amount_minor, state, "
    "created_at, last_error, paid_in_chat) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

boost::asio::awaitable<DatabaseContents> SqliteDatabase::read_contents() {
  auto work = [](Connection& connection) {
    DatabaseContents contents;
    const sqlite::ReadTransaction snapshot(connection);
    auto users = connection.prepare(kSelectUsers);
    while (users.next_row()) {
      contents.users.push_back({.tg_id = users.int64_at(0),
                                .username = users.optional_text_at(1),
                                .first_name = users.optional_text_at(2),
                                .last_name = users.optional_text_at(3),
                                .language_code = users.optional_text_at(4),
                                .is_bot = users.int64_at(5) != 0,
                                .created_at = users.text_at(6)});
    }
    auto balances = connection.prepare(kSelectBalances);
    while (balances.next_row()) {
      contents.balances.push_back(
          {.tg_id = balances.int64_at(0), .balance_minor = balances.int64_at(1)});
    }
    auto payments = connection.prepare(kSelectPayments);
    while (payments.next_row()) contents.payments.push_back(sqlite::read_payment(payments));
    auto keys = connection.prepare(kSelectKeys);
    while (keys.next_row()) {
      contents.keys.push_back({.id = keys.int64_at(0),
                               .tg_id = keys.int64_at(1),
                               .key = keys.text_at(2),
                               .created_at = keys.text_at(3)});
    }
    auto notices = connection.prepare(kSelectNotices);
    while (notices.next_row()) {
      contents.notices.push_back({.telegram_payment_charge_id = notices.text_at(0),
                                  .tg_id = notices.int64_at(1),
                                  .amount_minor = notices.int64_at(2),
                                  .state = notices.text_at(3),
                                  .created_at = notices.text_at(4),
                                  .last_error = notices.optional_text_at(5),
                                  .paid_in_chat = notices.optional_int64_at(6)});
    }
    return contents;
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<void> SqliteDatabase::load_contents(DatabaseContents contents) {
  auto work = [contents = std::move(contents)](Connection& connection) {
    sqlite::WriteTransaction transaction(connection);
    auto owned = connection.prepare(kCountOwned);
    owned.next_row();
    if (owned.int64_at(0) != 0) {
      throw DatabaseError(
          "database: the database holds users or payments already; copy into a new one");
    }
    for (const auto& user : contents.users) {
      connection.prepare(kInsertUser)
          .bind_int64(1, user.tg_id)
          .bind_optional_text(2, user.username)
          .bind_optional_text(3, user.first_name)
          .bind_optional_text(4, user.last_name)
          .bind_optional_text(5, user.language_code)
          .bind_int64(6, user.is_bot ? 1 : 0)
          .bind_text(7, user.created_at)
          .run();
    }
    for (const auto& balance : contents.balances) {
      connection.prepare(kInsertBalance)
          .bind_int64(1, balance.tg_id)
          .bind_int64(2, balance.balance_minor)
          .run();
    }
    for (const auto& payment : contents.payments) {
      connection.prepare(kInsertPayment)
          .bind_int64(1, payment.id)
          .bind_int64(2, payment.tg_id)
          .bind_int64(3, payment.amount_minor)
          .bind_text(4, payment.payment_system)
          .bind_text(5, payment.created_at)
          .bind_optional_text(6, payment.telegram_payment_charge_id)
          .bind_int64(7, payment.credited ? 1 : 0)
          .bind_optional_int64(8, payment.stars_paid)
          .bind_optional_text(9, payment.refunded_at)
          .bind_optional_text(10, payment.refusal)
          .run();
    }
    for (const auto& key : contents.keys) {
      connection.prepare(kInsertKey)
          .bind_int64(1, key.id)
          .bind_int64(2, key.tg_id)
          .bind_text(3, key.key)
          .bind_text(4, key.created_at)
          .run();
    }
    for (const auto& notice : contents.notices) {
      connection.prepare(kInsertNotice)
          .bind_text(1, notice.telegram_payment_charge_id)
          .bind_int64(2, notice.tg_id)
          .bind_int64(3, notice.amount_minor)
          .bind_text(4, notice.state)
          .bind_text(5, notice.created_at)
          .bind_optional_text(6, notice.last_error)
          .bind_optional_int64(7, notice.paid_in_chat)
          .run();
    }
    transaction.commit();
  };
  co_await worker_->run(std::move(work), sqlite::Durability::power_loss);
}

}  // namespace host
