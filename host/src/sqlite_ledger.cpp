// The ledger's side of refunds and refused payments in the SQLite database.

#include <utility>

#include "sqlite_connection.hpp"
#include "sqlite_database.hpp"
#include "sqlite_payment_row.hpp"

namespace host {

using sqlite::Connection;
using sqlite::WriteTransaction;

namespace {

// A refused payment credits nothing: its amount is 0 whatever its payload said. One the bot
// credited or that was refunded before is left as it is.
constexpr const char* kRecordRefusal =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid, refusal) VALUES (?1, 0, 'stars', ?2, ?3, ?4) "
    "ON CONFLICT (telegram_payment_charge_id) DO UPDATE SET refusal = excluded.refusal, "
    "stars_paid = COALESCE(payments.stars_paid, excluded.stars_paid) WHERE payments.credited = 0 "
    "AND payments.refunded_at IS NULL";
constexpr const char* kSelectForRefund =
    "SELECT tg_id, amount_minor, credited, refunded_at FROM payments "
    "WHERE telegram_payment_charge_id = ?1";
// A charge refunded before its payment reached the bot: recorded, never to be credited.
constexpr const char* kRecordUnknownCharge =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid) VALUES (?1, 0, 'stars', ?2, ?3) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kMarkRefunded =
    "UPDATE payments SET refunded_at = datetime('now') WHERE telegram_payment_charge_id = ?1 "
    "RETURNING refunded_at";
constexpr const char* kAddToBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, ?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance_minor = balance_minor + excluded.balance_minor";
constexpr const char* kSelectBalance = "SELECT balance_minor FROM balances WHERE tg_id = ?1";
// The columns sqlite::read_payment reads.
constexpr const char* kSelectPayment =
    "SELECT id, tg_id, amount_minor, payment_system, created_at, telegram_payment_charge_id, "
    "credited, stars_paid, refunded_at, refusal FROM payments WHERE telegram_payment_charge_id = ?1";

std::int64_t balance_of(Connection& connection, std::int64_t tg_id) {
  auto balance = connection.prepare(kSelectBalance);
  balance.bind_int64(1, tg_id);
  return balance.next_row() ? balance.int64_at(0) : 0;
}

RefundOutcome refund(Connection& connection, const RefundRequest& request) {
  WriteTransaction transaction(connection);
  const std::string& charge_id = request.telegram_payment_charge_id;
  if (request.unknown_charge_user) {
    connection.prepare(kRecordUnknownCharge)
        .bind_int64(1, *request.unknown_charge_user)
        .bind_text(2, charge_id)
        .bind_optional_int64(3, request.stars_paid)
        .run();
  }
  auto payment = connection.prepare(kSelectForRefund);
  payment.bind_text(1, charge_id);
  if (!payment.next_row()) return {.state = RefundOutcome::State::unknown_charge};
  RefundOutcome outcome{.tg_id = payment.int64_at(0),
                        .amount_minor = payment.int64_at(2) != 0 ? payment.int64_at(1) : 0,
                        .refunded_at = payment.optional_text_at(3)};
  outcome.balance_minor = balance_of(connection, outcome.tg_id);
  if (outcome.refunded_at) {
    outcome.state = RefundOutcome::State::already_refunded;
    return outcome;
  }
  if (!request.allow_negative && outcome.balance_minor < outcome.amount_minor) {
    outcome.state = RefundOutcome::State::would_go_negative;
    return outcome;  // the transaction rolls back what it recorded
  }
  auto marked = connection.prepare(kMarkRefunded);
  marked.bind_text(1, charge_id);
  marked.next_row();
  outcome.refunded_at = marked.text_at(0);
  marked.run();
  if (outcome.amount_minor != 0) {
    connection.prepare(kAddToBalance)
        .bind_int64(1, outcome.tg_id)
        .bind_int64(2, -outcome.amount_minor)
        .run();
    outcome.balance_minor -= outcome.amount_minor;
  }
  transaction.commit();
  outcome.state = RefundOutcome::State::applied;
  return outcome;
}

}  // namespace

boost::asio::awaitable<void> SqliteDatabase::refuse_payment(RefusedPayment payment) {
  auto work = [payment = std::move(payment)](Connection& connection) {
    connection.prepare(kRecordRefusal)
        .bind_int64(1, payment.tg_id)
        .bind_text(2, payment.telegram_payment_charge_id)
        .bind_optional_int64(3, payment.stars_paid)
        .bind_text(4, payment.reason)
        .run();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<RefundOutcome> SqliteDatabase::apply_refund(RefundRequest request) {
  auto work = [request = std::move(request)](Connection& connection) {
    return refund(connection, request);
  };
  // Telegram has given the Stars back: the ledger must keep that through a power cut.
  co_return co_await worker_->run(std::move(work), sqlite::Durability::power_loss);
}

boost::asio::awaitable<std::optional<PaymentRecord>> SqliteDatabase::find_payment(
    std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) -> std::optional<PaymentRecord> {
    auto statement = connection.prepare(kSelectPayment);
    statement.bind_text(1, charge_id);
    if (!statement.next_row()) return std::nullopt;
    return sqlite::read_payment(statement);
  };
  co_return co_await worker_->read(std::move(work));
}

}  // namespace host
