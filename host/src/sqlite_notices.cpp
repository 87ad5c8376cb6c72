// The notice outbox in the SQLite database: the pending notices of credited payments, claimed by
// the process that sends one so that another (reconcile, run beside the bot) does not send it too.

#include <algorithm>
#include <tuple>
#include <utility>

#include "sqlite_connection.hpp"
#include "sqlite_database.hpp"
#include "sqlite_worker.hpp"
#include "unix_milliseconds.hpp"

namespace host {

using sqlite::Connection;

namespace {

constexpr const char* kSelectPendingNotices =
    "SELECT telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat FROM payment_notices "
    "WHERE state = 'pending' ORDER BY created_at, telegram_payment_charge_id";
// ?2: the claim's end, ?3: now, both in Unix milliseconds. One UPDATE, so that of two processes
// claiming the same notice one finds it claimed: SQLite runs one writer at a time.
constexpr const char* kClaimNotice =
    "UPDATE payment_notices SET sending_until = ?2 WHERE telegram_payment_charge_id = ?1 "
    "AND state = 'pending' AND (sending_until IS NULL OR sending_until <= ?3) "
    "RETURNING telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat";
constexpr const char* kClaimPendingNotices =
    "UPDATE payment_notices SET sending_until = ?1 WHERE telegram_payment_charge_id IN ("
    "SELECT telegram_payment_charge_id FROM payment_notices WHERE state = 'pending' "
    "AND (sending_until IS NULL OR sending_until <= ?2) "
    "ORDER BY created_at, telegram_payment_charge_id LIMIT ?3) "
    "RETURNING telegram_payment_charge_id, tg_id, amount_minor, paid_in_chat, created_at";
constexpr const char* kExtendClaim =
    "UPDATE payment_notices SET sending_until = ?2 WHERE telegram_payment_charge_id = ?1 "
    "AND state = 'pending' AND sending_until IS NOT NULL";
constexpr const char* kSetNoticeState =
    "UPDATE payment_notices SET state = ?2, last_error = ?3, sending_until = NULL "
    "WHERE telegram_payment_charge_id = ?1";

PaymentNotice read_notice(const sqlite::Statement& row) {
  return {.telegram_payment_charge_id = row.text_at(0),
          .tg_id = row.int64_at(1),
          .amount_minor = row.int64_at(2),
          .paid_in_chat = row.optional_int64_at(3)};
}

}  // namespace

boost::asio::awaitable<std::vector<PaymentNotice>> SqliteDatabase::pending_notices() {
  auto work = [](Connection& connection) {
    auto statement = connection.prepare(kSelectPendingNotices);
    std::vector<PaymentNotice> notices;
    while (statement.next_row()) notices.push_back(read_notice(statement));
    return notices;
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<std::optional<PaymentNotice>> SqliteDatabase::claim_notice(
    std::string charge_id, std::chrono::milliseconds lease) {
  const std::int64_t now = to_unix_ms(std::chrono::system_clock::now());
  auto work = [charge_id = std::move(charge_id), now, until = now + lease.count()](
                  Connection& connection) -> std::optional<PaymentNotice> {
    auto statement = connection.prepare(kClaimNotice);
    statement.bind_text(1, charge_id).bind_int64(2, until).bind_int64(3, now);
    if (!statement.next_row()) return std::nullopt;
    PaymentNotice notice = read_notice(statement);
    statement.run();
    return notice;
  };
  co_return co_await worker_->run(std::move(work));
}

boost::asio::awaitable<std::vector<PaymentNotice>> SqliteDatabase::claim_pending_notices(
    std::size_t limit, std::chrono::milliseconds lease) {
  const std::int64_t now = to_unix_ms(std::chrono::system_clock::now());
  auto work = [limit, now, until = now + lease.count()](Connection& connection) {
    auto statement = connection.prepare(kClaimPendingNotices);
    statement.bind_int64(1, until).bind_int64(2, now).bind_int64(3,
                                                                 static_cast<std::int64_t>(limit));
    std::vector<std::pair<std::string, PaymentNotice>> claimed;
    while (statement.next_row()) claimed.emplace_back(statement.text_at(4), read_notice(statement));
    // RETURNING gives the rows in no set order; the oldest goes first.
    std::sort(claimed.begin(), claimed.end(), [](const auto& a, const auto& b) {
      return std::tie(a.first, a.second.telegram_payment_charge_id) <
             std::tie(b.first, b.second.telegram_payment_charge_id);
    });
    std::vector<PaymentNotice> notices;
    notices.reserve(claimed.size());
    for (auto& [created_at, notice] : claimed) notices.push_back(std::move(notice));
    return notices;
  };
  co_return co_await worker_->run(std::move(work));
}

boost::asio::awaitable<void> SqliteDatabase::extend_notice_claim(std::string charge_id,
                                                                 std::chrono::milliseconds lease) {
  const std::int64_t until = to_unix_ms(std::chrono::system_clock::now()) + lease.count();
  auto work = [charge_id = std::move(charge_id), until](Connection& connection) {
    connection.prepare(kExtendClaim).bind_text(1, charge_id).bind_int64(2, until).run();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<void> SqliteDatabase::mark_notice(std::string charge_id, NoticeState state,
                                                         std::optional<std::string> error) {
  auto work = [charge_id = std::move(charge_id), state,
               error = std::move(error)](Connection& connection) {
    connection.prepare(kSetNoticeState)
        .bind_text(1, charge_id)
        .bind_text(2, to_string(state))
        .bind_optional_text(3, error)
        .run();
  };
  co_await worker_->run(std::move(work));
}

}  // namespace host
