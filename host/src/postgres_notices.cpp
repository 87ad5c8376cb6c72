// The notice outbox in the PostgreSQL database: the pending notices of credited payments, claimed
// by the process that sends one so that no other replica (or reconcile) sends it too.

#include <utility>

#include "postgres_connection.hpp"
#include "postgres_database.hpp"
#include "postgres_pool.hpp"

namespace host {

using postgres::Connection;
using postgres::Params;
using postgres::Result;

namespace {

constexpr const char* kSelectPendingNotices =
    "SELECT telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat FROM payment_notices "
    "WHERE state = 'pending' ORDER BY created_at, telegram_payment_charge_id";
// $2: the lease in milliseconds. Of two replicas claiming the same notice, the second waits for
// the first's row lock, reads the row again and finds it claimed.
constexpr const char* kClaimNotice =
    "UPDATE payment_notices SET sending_until = now() + $2::double precision * interval '1 ms' "
    "WHERE telegram_payment_charge_id = $1 AND state = 'pending' "
    "AND (sending_until IS NULL OR sending_until <= now()) "
    "RETURNING telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat";
// SKIP LOCKED: replicas draining at once each take other notices rather than queueing.
constexpr const char* kClaimPendingNotices =
    "WITH due AS (SELECT telegram_payment_charge_id FROM payment_notices WHERE state = 'pending' "
    "AND (sending_until IS NULL OR sending_until <= now()) "
    "ORDER BY created_at, telegram_payment_charge_id LIMIT $2 FOR UPDATE SKIP LOCKED), "
    "claimed AS (UPDATE payment_notices SET sending_until = "
    "now() + $1::double precision * interval '1 ms' FROM due "
    "WHERE payment_notices.telegram_payment_charge_id = due.telegram_payment_charge_id "
    "RETURNING payment_notices.telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat, "
    "created_at) "
    "SELECT telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat FROM claimed "
    "ORDER BY created_at, telegram_payment_charge_id";
constexpr const char* kExtendClaim =
    "UPDATE payment_notices SET sending_until = now() + $2::double precision * interval '1 ms' "
    "WHERE telegram_payment_charge_id = $1 AND state = 'pending' AND sending_until IS NOT NULL";
constexpr const char* kSetNoticeState =
    "UPDATE payment_notices SET state = $2, last_error = $3, sending_until = NULL "
    "WHERE telegram_payment_charge_id = $1";

std::vector<PaymentNotice> read_notices(const Result& result) {
  std::vector<PaymentNotice> notices;
  notices.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    notices.push_back({.telegram_payment_charge_id = result.string_at(row, 0),
                       .tg_id = result.int64_at(row, 1),
                       .amount_minor = result.int64_at(row, 2),
                       .paid_in_chat = result.optional_int64_at(row, 3)});
  }
  return notices;
}

}  // namespace

boost::asio::awaitable<std::vector<PaymentNotice>> PostgresDatabase::pending_notices() {
  auto work = [](Connection& connection) {
    return read_notices(connection.query(kSelectPendingNotices));
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::optional<PaymentNotice>> PostgresDatabase::claim_notice(
    std::string charge_id, std::chrono::milliseconds lease) {
  auto work = [charge_id = std::move(charge_id),
               lease](Connection& connection) -> std::optional<PaymentNotice> {
    std::vector<PaymentNotice> claimed =
        read_notices(connection.query(kClaimNotice, Params().text(charge_id).int64(lease.count())));
    if (claimed.empty()) return std::nullopt;
    return std::move(claimed.front());
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<PaymentNotice>> PostgresDatabase::claim_pending_notices(
    std::size_t limit, std::chrono::milliseconds lease) {
  auto work = [limit, lease](Connection& connection) {
    return read_notices(
        connection.query(kClaimPendingNotices,
                         Params().int64(lease.count()).int64(static_cast<std::int64_t>(limit))));
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::extend_notice_claim(
    std::string charge_id, std::chrono::milliseconds lease) {
  auto work = [charge_id = std::move(charge_id), lease](Connection& connection) {
    connection.query(kExtendClaim, Params().text(charge_id).int64(lease.count()));
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresDatabase::mark_notice(std::string charge_id, NoticeState state,
                                                           std::optional<std::string> error) {
  auto work = [charge_id = std::move(charge_id), state,
               error = std::move(error)](Connection& connection) {
    connection.query(kSetNoticeState,
                     Params().text(charge_id).text(to_string(state)).optional_text(error));
  };
  co_await pool_->run(std::move(work));
}

}  // namespace host
