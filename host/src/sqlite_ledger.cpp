// The ledger's side of refunds and refused payments in the SQLite database.

#include <utility>

#include "host/database_errors.hpp"
#include "ledger_refund.hpp"
#include "sqlite_connection.hpp"
#include "sqlite_database.hpp"
#include "sqlite_ledger_session.hpp"
#include "sqlite_payment_row.hpp"

namespace host {

using sqlite::Connection;

namespace {

// A refused payment credits nothing: its amount is 0 whatever its payload said. One the bot
// credited or that was refunded before is left as it is.
constexpr const char* kRecordRefusal =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id, "
    "stars_paid, refusal) VALUES (?1, 0, 'stars', ?2, ?3, ?4) "
    "ON CONFLICT (telegram_payment_charge_id) DO UPDATE SET refusal = excluded.refusal, "
    "stars_paid = COALESCE(payments.stars_paid, excluded.stars_paid) WHERE payments.credited = 0 "
    "AND payments.refunded_at IS NULL";
constexpr const char* kChargeFlags =
    "SELECT credited, refusal IS NOT NULL, refunded_at IS NOT NULL FROM payments "
    "WHERE telegram_payment_charge_id = ?1";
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

}  // namespace

namespace sqlite {

const char* statement_text(ledger::Statement statement) {
  switch (statement) {
    case ledger::Statement::charge_flags: return kChargeFlags;
    case ledger::Statement::record_unknown_charge: return kRecordUnknownCharge;
    case ledger::Statement::payment_for_refund: return kSelectForRefund;
    // The worker's one connection that writes already keeps a second writer out.
    case ledger::Statement::balance_for_change: return kSelectBalance;
    case ledger::Statement::mark_refunded: return kMarkRefunded;
    case ledger::Statement::add_to_balance: return kAddToBalance;
  }
  throw DatabaseError("the ledger asked for a statement SQLite has no text for");
}

}  // namespace sqlite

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
    sqlite::LedgerSession session(connection, ledger::Access::write);
    return ledger::apply_refund(session, request);
  };
  // Telegram has given the Stars back: the ledger must keep that through a power cut.
  co_return co_await worker_->run(std::move(work), sqlite::Durability::power_loss);
}

boost::asio::awaitable<std::optional<PaymentRecord>> SqliteDatabase::find_payment(
    std::string charge_id) {
  auto work = [charge_id =
                   std::move(charge_id)](Connection& connection) -> std::optional<PaymentRecord> {
    auto statement = connection.prepare(kSelectPayment);
    statement.bind_text(1, charge_id);
    if (!statement.next_row()) return std::nullopt;
    return sqlite::read_payment(statement);
  };
  co_return co_await worker_->read(std::move(work));
}

}  // namespace host
