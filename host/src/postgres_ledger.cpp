// The ledger's side of refunds and refused payments in the PostgreSQL database.

#include <utility>

#include "postgres_connection.hpp"
#include "postgres_database.hpp"
#include "postgres_payment_row.hpp"

namespace host {

using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

namespace {

// A refused payment credits nothing: its amount is 0 whatever its payload said. One credited
// (by another replica) or refunded before is left as it is.
constexpr const char* kRecordRefusal =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid, refusal) VALUES ($1, 0, 'stars', $2, $3, $4) "
    "ON CONFLICT (telegram_payment_charge_id) DO UPDATE SET refusal = excluded.refusal, "
    "stars_paid = COALESCE(payments.stars_paid, excluded.stars_paid) WHERE NOT payments.credited "
    "AND payments.refunded_at IS NULL";
// A charge refunded before its payment reached the bot: recorded, never to be credited.
constexpr const char* kRecordUnknownCharge =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid) VALUES ($1, 0, 'stars', $2, $3) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
// The row lock decides between two refunds of the same payment (the operator's and the bot's
// handling of Telegram's refunded_payment message, say): the second waits, then finds it refunded.
constexpr const char* kLockForRefund =
    "SELECT tg_id, amount_minor, credited, "
    "to_char(refunded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') FROM payments "
    "WHERE telegram_payment_charge_id = $1 FOR UPDATE";
constexpr const char* kMarkRefunded =
    "UPDATE payments SET refunded_at = now() WHERE telegram_payment_charge_id = $1 "
    "RETURNING to_char(refunded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS')";
// Locks the balance for the check and the change after it.
constexpr const char* kLockBalance =
    "SELECT balance_minor FROM balances WHERE tg_id = $1 FOR UPDATE";
constexpr const char* kAddToBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES ($1, $2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance_minor = balances.balance_minor + "
    "excluded.balance_minor";
// The columns postgres::read_payment reads.
constexpr const char* kSelectPayment =
    "SELECT id, tg_id, amount_minor, payment_system, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
    "telegram_payment_charge_id, credited, stars_paid, "
    "to_char(refunded_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), refusal FROM payments "
    "WHERE telegram_payment_charge_id = $1";

RefundOutcome refund(Connection& connection, const RefundRequest& request) {
  Transaction transaction(connection);
  const std::string& charge_id = request.telegram_payment_charge_id;
  if (request.unknown_charge_user) {
    connection.query(kRecordUnknownCharge, Params()
                                               .int64(*request.unknown_charge_user)
                                               .text(charge_id)
                                               .optional_int64(request.stars_paid));
  }
  const Result payment = connection.query(kLockForRefund, Params().text(charge_id));
  if (payment.rows() == 0) return {.state = RefundOutcome::State::unknown_charge};
  RefundOutcome outcome{.tg_id = payment.int64_at(0, 0),
                        .amount_minor = payment.bool_at(0, 2) ? payment.int64_at(0, 1) : 0,
                        .refunded_at = payment.optional_string_at(0, 3)};
  const Result balance = connection.query(kLockBalance, Params().int64(outcome.tg_id));
  outcome.balance_minor = balance.rows() > 0 ? balance.int64_at(0, 0) : 0;
  if (outcome.refunded_at) {
    outcome.state = RefundOutcome::State::already_refunded;
    return outcome;
  }
  if (!request.allow_negative && outcome.balance_minor < outcome.amount_minor) {
    outcome.state = RefundOutcome::State::would_go_negative;
    return outcome;  // the transaction rolls back what it recorded
  }
  outcome.refunded_at = connection.query(kMarkRefunded, Params().text(charge_id)).string_at(0, 0);
  if (outcome.amount_minor != 0) {
    connection.query(kAddToBalance, Params().int64(outcome.tg_id).int64(-outcome.amount_minor));
    outcome.balance_minor -= outcome.amount_minor;
  }
  transaction.commit();
  outcome.state = RefundOutcome::State::applied;
  return outcome;
}

}  // namespace

boost::asio::awaitable<void> PostgresDatabase::refuse_payment(RefusedPayment payment) {
  auto work = [payment = std::move(payment)](Connection& connection) {
    connection.query(kRecordRefusal, Params()
                                         .int64(payment.tg_id)
                                         .text(payment.telegram_payment_charge_id)
                                         .optional_int64(payment.stars_paid)
                                         .text(payment.reason));
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<RefundOutcome> PostgresDatabase::apply_refund(RefundRequest request) {
  auto work = [request = std::move(request)](Connection& connection) {
    return refund(connection, request);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::optional<PaymentRecord>> PostgresDatabase::find_payment(
    std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) -> std::optional<PaymentRecord> {
    const Result result = connection.query(kSelectPayment, Params().text(charge_id));
    if (result.rows() == 0) return std::nullopt;
    return postgres::read_payment(result, 0);
  };
  co_return co_await pool_->run(std::move(work));
}

}  // namespace host
