#include "sqlite_inbox.hpp"

#include <utility>

#include "unix_milliseconds.hpp"

namespace host {

using framework::InboxEntry;
using framework::InboxState;
using sqlite::Connection;
using sqlite::WriteTransaction;

namespace {

// An id stored before with the same body is a delivery again and is left alone. With another
// body it is a new update that reuses the id (Telegram picks ids afresh after a week without
// updates; an emulator starts again at 1): the handled entry gives way to it.
constexpr const char* kInsertEntry =
    "INSERT INTO inbox (update_id, chat_id, raw, state, last_error, received_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) "
    "ON CONFLICT (update_id) DO UPDATE SET chat_id = excluded.chat_id, raw = excluded.raw, "
    "state = excluded.state, attempts = 0, last_error = excluded.last_error, "
    "received_at = excluded.received_at "
    "WHERE inbox.state <> 'pending' AND inbox.raw <> excluded.raw";
constexpr const char* kSelectPending =
    "SELECT update_id, chat_id, raw, state, attempts, last_error, received_at FROM inbox "
    "WHERE state = 'pending' ORDER BY update_id";
constexpr const char* kSetState =
    "UPDATE inbox SET state = ?2, last_error = COALESCE(?3, last_error) WHERE update_id = ?1";
constexpr const char* kNoteAttempt =
    "UPDATE inbox SET attempts = attempts + 1, last_error = ?2 WHERE update_id = ?1";
// The oldest done entries, a batch at a time, each batch its own transaction: a bot that has
// been down for a day finds a day of entries to remove, and other work goes on between the
// batches. inbox_by_state_and_age finds them without walking the younger ones.
constexpr const char* kPruneBatch =
    "DELETE FROM inbox WHERE update_id IN (SELECT update_id FROM inbox "
    "WHERE state = 'done' AND received_at < ?1 ORDER BY received_at LIMIT ?2)";
constexpr std::int64_t kPruneBatchSize = 1000;
// Counted one by one on the index: only the entries not handled yet, or kept for the operator.
constexpr const char* kCountOpenByState =
    "SELECT state, COUNT(*) FROM inbox WHERE state IN ('pending', 'failed', 'unreadable') "
    "GROUP BY state";
// The done entries are most of the inbox, a day of updates: counting them would walk them all.
// Telegram numbers a bot's updates one after another and the prune removes the oldest first, so
// the done entries are about the ids between those of the oldest and the newest done one, less
// the entries among them not done. Each end is one look into inbox_by_state_and_age, and the
// entries not done are few. Exact when no id in between is missing.
constexpr const char* kEstimatedDone =
    "SELECT COALESCE(high - low + 1 - (SELECT COUNT(*) FROM inbox "
    "WHERE state IN ('pending', 'failed', 'unreadable') AND update_id BETWEEN low AND high), 0) "
    "FROM (SELECT min(oldest, newest) AS low, max(oldest, newest) AS high "
    "FROM (SELECT (SELECT update_id FROM inbox WHERE state = 'done' "
    "ORDER BY received_at, update_id LIMIT 1) AS oldest, "
    "(SELECT update_id FROM inbox WHERE state = 'done' "
    "ORDER BY received_at DESC, update_id DESC LIMIT 1) AS newest) AS ends) AS done_ids";
constexpr const char* kOldestPending =
    "SELECT received_at, update_id FROM inbox WHERE state = 'pending' "
    "ORDER BY received_at, update_id LIMIT 1";
constexpr const char* kSelectFailures =
    "SELECT update_id, chat_id, raw, state, attempts, last_error, received_at FROM inbox "
    "WHERE state IN ('failed', 'unreadable') OR (state = 'pending' AND attempts > 0) "
    "ORDER BY update_id DESC LIMIT ?1";

InboxEntry read_entry(const sqlite::Statement& row) {
  InboxEntry entry{.update_id = row.int64_at(0),
                   .raw = row.text_at(2),
                   .state =
                       framework::inbox_state_from(row.text_at(3)).value_or(InboxState::pending),
                   .attempts = static_cast<int>(row.int64_at(4)),
                   .last_error = row.optional_text_at(5),
                   .received_at = from_unix_ms(row.int64_at(6))};
  if (row.optional_text_at(1)) entry.chat = row.int64_at(1);
  return entry;
}

}  // namespace

boost::asio::awaitable<std::vector<std::int64_t>> SqliteInbox::store(
    std::vector<InboxEntry> entries) {
  auto work = [entries = std::move(entries)](Connection& connection) {
    std::vector<std::int64_t> stored;
    WriteTransaction transaction(connection);
    for (const auto& entry : entries) {
      auto insert = connection.prepare(kInsertEntry);
      insert.bind_int64(1, entry.update_id)
          .bind_optional_int64(2, entry.chat)
          .bind_text(3, entry.raw)
          .bind_text(4, framework::to_string(entry.state))
          .bind_optional_text(5, entry.last_error)
          .bind_int64(6, to_unix_ms(entry.received_at))
          .run();
      if (sqlite3_changes(connection.get()) > 0) stored.push_back(entry.update_id);
    }
    transaction.commit();
    return stored;
  };
  // Once stored, an update is confirmed to Telegram, which will not send it again.
  co_return co_await worker_->run(std::move(work), sqlite::Durability::power_loss);
}

boost::asio::awaitable<std::vector<InboxEntry>> SqliteInbox::pending() {
  auto work = [](Connection& connection) {
    auto statement = connection.prepare(kSelectPending);
    std::vector<InboxEntry> entries;
    while (statement.next_row()) entries.push_back(read_entry(statement));
    return entries;
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<void> SqliteInbox::finish(std::vector<framework::InboxOutcome> outcomes) {
  auto work = [outcomes = std::move(outcomes)](Connection& connection) {
    WriteTransaction transaction(connection);
    for (const auto& outcome : outcomes) {
      connection.prepare(kSetState)
          .bind_int64(1, outcome.update_id)
          .bind_text(2, framework::to_string(outcome.state))
          .bind_optional_text(3, outcome.error)
          .run();
    }
    transaction.commit();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<void> SqliteInbox::note_attempt(std::int64_t update_id, std::string error) {
  auto work = [update_id, error = std::move(error)](Connection& connection) {
    connection.prepare(kNoteAttempt).bind_int64(1, update_id).bind_text(2, error).run();
  };
  co_await worker_->run(std::move(work));
}

boost::asio::awaitable<std::size_t> SqliteInbox::prune(
    std::chrono::system_clock::time_point cutoff) {
  auto batch = [cutoff](Connection& connection) {
    connection.prepare(kPruneBatch)
        .bind_int64(1, to_unix_ms(cutoff))
        .bind_int64(2, kPruneBatchSize)
        .run();
    return static_cast<std::int64_t>(sqlite3_changes(connection.get()));
  };
  std::size_t removed = 0;
  for (;;) {
    const std::int64_t in_batch = co_await worker_->run(batch);
    removed += static_cast<std::size_t>(in_batch);
    if (in_batch < kPruneBatchSize) co_return removed;
  }
}

boost::asio::awaitable<framework::InboxCounts> SqliteInbox::counts() {
  auto work = [](Connection& connection) {
    framework::InboxCounts counts;
    auto by_state = connection.prepare(kCountOpenByState);
    while (by_state.next_row()) {
      const auto count = static_cast<std::size_t>(by_state.int64_at(1));
      switch (framework::inbox_state_from(by_state.text_at(0)).value_or(InboxState::pending)) {
        case InboxState::pending: counts.pending = count; break;
        case InboxState::failed: counts.failed = count; break;
        case InboxState::unreadable: counts.unreadable = count; break;
        case InboxState::done: break;
      }
    }
    auto done = connection.prepare(kEstimatedDone);
    done.next_row();
    counts.done = static_cast<std::size_t>(done.int64_at(0));
    auto oldest = connection.prepare(kOldestPending);
    if (oldest.next_row()) {
      counts.oldest_pending = from_unix_ms(oldest.int64_at(0));
      counts.oldest_pending_update_id = oldest.int64_at(1);
    }
    return counts;
  };
  co_return co_await worker_->read(std::move(work));
}

boost::asio::awaitable<std::vector<InboxEntry>> SqliteInbox::recent_failures(std::size_t limit) {
  auto work = [limit](Connection& connection) {
    auto statement = connection.prepare(kSelectFailures);
    statement.bind_int64(1, static_cast<std::int64_t>(limit));
    std::vector<InboxEntry> entries;
    while (statement.next_row()) entries.push_back(read_entry(statement));
    return entries;
  };
  co_return co_await worker_->read(std::move(work));
}

}  // namespace host
