#include "postgres_inbox.hpp"

#include <utility>

#include "framework/errors.hpp"
#include "unix_milliseconds.hpp"

namespace host {

using framework::InboxEntry;
using framework::InboxState;
using postgres::Connection;
using postgres::Params;
using postgres::Result;
using postgres::Transaction;

namespace {

// An id stored before with the same body is a delivery again and is left alone. With another
// body it is a new update that reuses the id (Telegram picks ids afresh after a week without
// updates; an emulator starts again at 1): the handled entry gives way to it. RETURNING gives a
// row only when something was written.
constexpr const char* kInsertEntry =
    "INSERT INTO inbox (update_id, chat_id, raw, state, last_error, received_at) "
    "VALUES ($1, $2, $3, $4, $5, $6) "
    "ON CONFLICT (update_id) DO UPDATE SET chat_id = excluded.chat_id, raw = excluded.raw, "
    "state = excluded.state, attempts = 0, last_error = excluded.last_error, "
    "received_at = excluded.received_at "
    "WHERE inbox.state <> 'pending' AND inbox.raw <> excluded.raw "
    "RETURNING update_id";
constexpr const char* kSelectPending =
    "SELECT update_id, chat_id, raw, state, attempts, last_error, received_at FROM inbox "
    "WHERE state = 'pending' ORDER BY update_id";
constexpr const char* kSelectPendingInChat =
    "SELECT update_id, chat_id, raw, state, attempts, last_error, received_at FROM inbox "
    "WHERE state = 'pending' AND chat_id = $1 ORDER BY update_id";
constexpr const char* kSelectPendingChats =
    "SELECT chat_id FROM inbox WHERE state = 'pending' AND chat_id IS NOT NULL "
    "GROUP BY chat_id ORDER BY MIN(update_id)";
constexpr const char* kSelectPendingWithoutChat =
    "SELECT update_id, chat_id, raw, state, attempts, last_error, received_at FROM inbox "
    "WHERE state = 'pending' AND chat_id IS NULL AND received_at < $1 ORDER BY update_id";
constexpr const char* kSetState =
    "UPDATE inbox SET state = $2, last_error = COALESCE($3, last_error) WHERE update_id = $1";
// The claim's row is locked until the outcomes commit, so that a process taking the chat over
// waits for them and then finds the updates done.
constexpr const char* kClaimStillHeld =
    "SELECT 1 FROM chat_claims WHERE chat_id = $1 AND holder = $2 AND expires_at > now() "
    "FOR SHARE";
constexpr const char* kNoteAttempt =
    "UPDATE inbox SET attempts = attempts + 1, last_error = $2 WHERE update_id = $1";
// The oldest done entries, a batch at a time, each batch its own transaction: a bot that has
// been down for a day finds a day of entries to remove, and other work goes on between the
// batches. inbox_by_state_and_age finds them without walking the younger ones.
constexpr const char* kPruneBatch =
    "DELETE FROM inbox WHERE update_id IN (SELECT update_id FROM inbox "
    "WHERE state = 'done' AND received_at < $1 ORDER BY received_at LIMIT $2)";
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
    "FROM (SELECT LEAST(oldest, newest) AS low, GREATEST(oldest, newest) AS high "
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
    "ORDER BY update_id DESC LIMIT $1";

std::vector<InboxEntry> read_entries(const Result& rows) {
  std::vector<InboxEntry> entries;
  entries.reserve(static_cast<std::size_t>(rows.rows()));
  for (int row = 0; row < rows.rows(); ++row) {
    entries.push_back(
        {.update_id = rows.int64_at(row, 0),
         .chat = rows.optional_int64_at(row, 1),
         .raw = rows.bytes_at(row, 2),
         .state = framework::inbox_state_from(rows.text_at(row, 3)).value_or(InboxState::pending),
         .attempts = static_cast<int>(rows.int64_at(row, 4)),
         .last_error = rows.optional_string_at(row, 5),
         .received_at = from_unix_ms(rows.int64_at(row, 6))});
  }
  return entries;
}

}  // namespace

boost::asio::awaitable<std::vector<std::int64_t>> PostgresInbox::store(
    std::vector<InboxEntry> entries) {
  auto work = [entries = std::move(entries)](Connection& connection) {
    std::vector<std::int64_t> stored;
    Transaction transaction(connection);
    for (const auto& entry : entries) {
      const Result written =
          connection.query(kInsertEntry, Params()
                                             .int64(entry.update_id)
                                             .optional_int64(entry.chat)
                                             .bytes(entry.raw)
                                             .text(framework::to_string(entry.state))
                                             .optional_text(entry.last_error)
                                             .int64(to_unix_ms(entry.received_at)));
      if (written.rows() > 0) stored.push_back(entry.update_id);
    }
    transaction.commit();
    return stored;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<InboxEntry>> PostgresInbox::pending() {
  auto work = [](Connection& connection) { return read_entries(connection.query(kSelectPending)); };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<InboxEntry>> PostgresInbox::pending_in_chat(std::int64_t chat) {
  auto work = [chat](Connection& connection) {
    return read_entries(connection.query(kSelectPendingInChat, Params().int64(chat)));
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<std::int64_t>> PostgresInbox::pending_chats() {
  auto work = [](Connection& connection) {
    const Result rows = connection.query(kSelectPendingChats);
    std::vector<std::int64_t> chats;
    chats.reserve(static_cast<std::size_t>(rows.rows()));
    for (int row = 0; row < rows.rows(); ++row) chats.push_back(rows.int64_at(row, 0));
    return chats;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<InboxEntry>> PostgresInbox::pending_without_chat(
    std::chrono::system_clock::time_point cutoff) {
  auto work = [cutoff](Connection& connection) {
    return read_entries(
        connection.query(kSelectPendingWithoutChat, Params().int64(to_unix_ms(cutoff))));
  };
  co_return co_await pool_->run(std::move(work));
}

namespace {
void set_states(Connection& connection, const std::vector<framework::InboxOutcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    connection.query(kSetState, Params()
                                    .int64(outcome.update_id)
                                    .text(framework::to_string(outcome.state))
                                    .optional_text(outcome.error));
  }
}
}  // namespace

boost::asio::awaitable<void> PostgresInbox::finish(std::vector<framework::InboxOutcome> outcomes) {
  auto work = [outcomes = std::move(outcomes)](Connection& connection) {
    Transaction transaction(connection);
    set_states(connection, outcomes);
    transaction.commit();
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresInbox::finish_held(
    const framework::ChatClaim& claim, std::vector<framework::InboxOutcome> outcomes) {
  auto work = [claim, outcomes = std::move(outcomes)](Connection& connection) {
    Transaction transaction(connection);
    if (connection.query(kClaimStillHeld, Params().int64(claim.chat).text(claim.token)).rows() ==
        0) {
      throw framework::ClaimLost("database: the claim on chat " + std::to_string(claim.chat) +
                                 " has expired or is held by another process");
    }
    set_states(connection, outcomes);
    transaction.commit();
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<void> PostgresInbox::note_attempt(std::int64_t update_id,
                                                         std::string error) {
  auto work = [update_id, error = std::move(error)](Connection& connection) {
    connection.query(kNoteAttempt, Params().int64(update_id).text(error));
  };
  co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::size_t> PostgresInbox::prune(
    std::chrono::system_clock::time_point cutoff) {
  auto batch = [cutoff](Connection& connection) {
    const Result deleted =
        connection.query(kPruneBatch, Params().int64(to_unix_ms(cutoff)).int64(kPruneBatchSize));
    return static_cast<std::int64_t>(deleted.affected_rows());
  };
  std::size_t removed = 0;
  for (;;) {
    const std::int64_t in_batch = co_await pool_->run(batch);
    removed += static_cast<std::size_t>(in_batch);
    if (in_batch < kPruneBatchSize) co_return removed;
  }
}

boost::asio::awaitable<framework::InboxCounts> PostgresInbox::counts() {
  auto work = [](Connection& connection) {
    framework::InboxCounts counts;
    const Result by_state = connection.query(kCountOpenByState);
    for (int row = 0; row < by_state.rows(); ++row) {
      const auto count = static_cast<std::size_t>(by_state.int64_at(row, 1));
      switch (framework::inbox_state_from(by_state.text_at(row, 0)).value_or(InboxState::pending)) {
        case InboxState::pending: counts.pending = count; break;
        case InboxState::failed: counts.failed = count; break;
        case InboxState::unreadable: counts.unreadable = count; break;
        case InboxState::done: break;
      }
    }
    counts.done = static_cast<std::size_t>(connection.query(kEstimatedDone).int64_at(0, 0));
    const Result oldest = connection.query(kOldestPending);
    if (oldest.rows() > 0) {
      counts.oldest_pending = from_unix_ms(oldest.int64_at(0, 0));
      counts.oldest_pending_update_id = oldest.int64_at(0, 1);
    }
    return counts;
  };
  co_return co_await pool_->run(std::move(work));
}

boost::asio::awaitable<std::vector<InboxEntry>> PostgresInbox::recent_failures(std::size_t limit) {
  auto work = [limit](Connection& connection) {
    return read_entries(
        connection.query(kSelectFailures, Params().int64(static_cast<std::int64_t>(limit))));
  };
  co_return co_await pool_->run(std::move(work));
}

}  // namespace host
