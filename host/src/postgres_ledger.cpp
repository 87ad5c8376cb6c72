// The ledger's side of refunds and refused payments in the PostgreSQL database.

#include <utility>

#include "host/database_errors.hpp"
#include "ledger_refund.hpp"
#include "postgres_connection.hpp"
#include "postgres_database.hpp"
#include "postgres_ledger_session.hpp"
#include "postgres_payment_row.hpp"

namespace host {

using postgres::Connection;
using postgres::Params;
using postgres::Result;

namespace {

// A refused payment credits nothing: its amount is 0 whatever its payload said. One credited
// (by another replica) or refunded before is left as it is.
constexpr const char* kRecordRefusal =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid, refusal) VALUES ($1, 0, 'stars', $2, $3, $4) "
    "ON CONFLICT (telegram_payment_charge_id) DO UPDATE SET refusal = excluded.refusal, "
    "stars_paid = COALESCE(payments.stars_paid, excluded.stars_paid) WHERE NOT payments.credited "
    "AND payments.refunded_at IS NULL";
constexpr const char* kChargeFlags =
    "SELECT credited, refusal IS NOT NULL, refunded_at IS NOT NULL FROM payments "
    "WHERE telegram_payment_charge_id = $1";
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

}  // namespace

namespace postgres {

const char* statement_text(ledger::Statement statement) {
  switch (statement) {
    case ledger::Statement::charge_flags: return kChargeFlags;
    case ledger::Statement::record_unknown_charge: return kRecordUnknownCharge;
    case ledger::Statement::payment_for_refund: return kLockForRefund;
    case ledger::Statement::balance_for_change: return kLockBalance;
    case ledger::Statement::mark_refunded: return kMarkRefunded;
    case ledger::Statement::add_to_balance: return kAddToBalance;
  }
  throw DatabaseError("the ledger asked for a statement PostgreSQL has no text for");
}

}  // namespace postgres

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
    postgres::LedgerSession session(connection, ledger::Access::write);
    return ledger::apply_refund(session, request);
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::optional<PaymentRecord>> PostgresDatabase::find_payment(
    std::string charge_id) {
  auto work = [charge_id =
                   std::move(charge_id)](Connection& connection) -> std::optional<PaymentRecord> {
    const Result result = connection.query(kSelectPayment, Params().text(charge_id));
    if (result.rows() == 0) return std::nullopt;
    return postgres::read_payment(result, 0);
  };
  co_return co_await pool_->run(std::move(work));
}

}  // namespace host
