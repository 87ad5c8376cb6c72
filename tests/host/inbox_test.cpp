#include "host/database.hpp"
#include "host/database_errors.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/inbox.hpp"
#include "framework/memory_inbox.hpp"
#include "database_engines.hpp"
#include "raw_connection.hpp"
#include "support/run_awaitable.hpp"

namespace {

using framework::InboxCounts;
using framework::InboxEntry;
using framework::InboxOutcome;
using framework::InboxState;
using host::testing::Engine;
using host::testing::EngineDatabase;
using host::testing::RawConnection;
using stars::testing::run_awaitable;
using namespace std::chrono_literals;
using Ids = std::vector<std::int64_t>;

// Whole milliseconds: the stored inboxes keep the time of receipt to the millisecond.
const std::chrono::system_clock::time_point kNoon =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 12h;

// A readable update. Without a body of its own it gets one derived from the id, for example
// {"update_id":30,"message":{}}, so two calls with the same id give the same body and count as the
// same delivery.
InboxEntry entry(std::int64_t update_id, std::optional<std::string> raw = std::nullopt,
                 std::chrono::system_clock::time_point received_at = kNoon,
                 std::optional<std::int64_t> chat = 100) {
  return {.update_id = update_id,
          .chat = chat,
          .raw = raw.value_or(fmt::format(R"({{"update_id":{},"message":{{}}}})", update_id)),
          .received_at = received_at};
}

InboxEntry unreadable(std::int64_t update_id,
                      std::chrono::system_clock::time_point received_at = kNoon) {
  return {.update_id = update_id,
          .raw = "<html>Bad Gateway</html>",
          .state = InboxState::unreadable,
          .last_error = "the getUpdates answer is not JSON",
          .received_at = received_at};
}

// Keeps the order of the entries, so comparisons check the order as well as which ids are there.
Ids ids_of(const std::vector<InboxEntry>& entries) {
  Ids ids;
  for (const auto& stored : entries) ids.push_back(stored.update_id);
  return ids;
}

// Calls on the inbox under test, each run to its end.
class InboxCalls {
protected:
  Ids store(std::vector<InboxEntry> entries) {
    return run_awaitable(inbox->store(std::move(entries)));
  }
  std::vector<InboxEntry> pending() { return run_awaitable(inbox->pending()); }
  void finish(std::vector<InboxOutcome> outcomes) {
    run_awaitable(inbox->finish(std::move(outcomes)));
  }
  void note_attempt(std::int64_t update_id, std::string error) {
    run_awaitable(inbox->note_attempt(update_id, std::move(error)));
  }
  std::size_t prune(std::chrono::system_clock::time_point cutoff) {
    return run_awaitable(inbox->prune(cutoff));
  }
  InboxCounts counts() { return run_awaitable(inbox->counts()); }
  std::vector<InboxEntry> recent_failures(std::size_t limit) {
    return run_awaitable(inbox->recent_failures(limit));
  }

  // The entry as the inbox gives it back: a pending or a failed one (done ones are not shown).
  std::optional<InboxEntry> find(std::int64_t update_id) {
    // A pending entry that has been tried also appears among the failures, so the order of the two
    // searches does not change the result. An id that is done or was not stored gives nullopt.
    for (auto& found : pending()) {
      if (found.update_id == update_id) return found;
    }
    // The limit is far above the number of entries a test here stores, so no failure is cut off.
    for (auto& found : recent_failures(1000)) {
      if (found.update_id == update_id) return found;
    }
    return std::nullopt;
  }

  // Closes the database and opens it again, as a restart would.
  void reopen() {
    // The inbox goes first and then the database, so that both old handles are released before the
    // storage is opened again. On the first call from a fixture both are still null and the resets
    // do nothing.
    inbox.reset();
    database.reset();
    database = storage->open();
    inbox = database->inbox();
  }

  // Declared first so that it is destroyed last, after the inbox and the database opened from it.
  // It stays empty for the in-memory inbox.
  std::optional<EngineDatabase> storage;
  std::shared_ptr<host::Database> database;
  std::shared_ptr<framework::Inbox> inbox;
};

// --- What every inbox does ---------------------------------------------------------------------

// The framework's inbox in memory, or one of the host's in its database.
enum class InboxKind { memory, sqlite, postgresql };

class InboxContractTest : public InboxCalls, public ::testing::TestWithParam<InboxKind> {
protected:
  // The in-memory inbox needs neither storage nor database, so those tests must not call reopen.
  void SetUp() override {
    if (GetParam() == InboxKind::memory) {
      inbox = std::make_shared<framework::MemoryInbox>();
      return;
    }
    storage.emplace(GetParam() == InboxKind::sqlite ? Engine::sqlite : Engine::postgresql);
    reopen();
  }
};

INSTANTIATE_TEST_SUITE_P(Inboxes, InboxContractTest,
                         ::testing::Values(InboxKind::memory, InboxKind::sqlite,
                                           InboxKind::postgresql),
                         [](const ::testing::TestParamInfo<InboxKind>& info) {
                           // These names become part of the test names, where GoogleTest accepts
                           // letters and digits but no spaces or dashes.
                           switch (info.param) {
                             case InboxKind::memory: return "Memory";
                             case InboxKind::sqlite: return "Sqlite";
                             case InboxKind::postgresql: return "Postgres";
                           }
                           return "Unknown";
                         });

// The result of store follows the order of the batch, while pending sorts by id: 30, 10, 20 come
// back as given, and later as 10, 20, 30.
TEST_P(InboxContractTest, StoreGivesTheNewIdsInTheOrderGiven) {
  EXPECT_EQ(store({entry(30), entry(10), entry(20)}), (Ids{30, 10, 20}));
  // Telegram delivers again what was not confirmed: only 40 is new.
  EXPECT_EQ(store({entry(20), entry(40), entry(10)}), (Ids{40}));
  // An id repeated within one batch is stored and reported once.
  EXPECT_EQ(store({entry(50), entry(50)}), (Ids{50}));
  EXPECT_EQ(store({}), Ids{});
  EXPECT_EQ(ids_of(pending()), (Ids{10, 20, 30, 40, 50}));
}

TEST_P(InboxContractTest, AStoredIdIsReplacedOnlyByAnotherBodyOnceHandled) {
  const struct {
    InboxState stored_state;
    bool same_body;
    bool replaced;
  } cases[] = {
      {InboxState::pending, true, false},    {InboxState::pending, false, false},
      {InboxState::done, true, false},       {InboxState::done, false, true},
      {InboxState::failed, true, false},     {InboxState::failed, false, true},
      {InboxState::unreadable, false, true},
  };
  std::int64_t update_id = 100;
  for (const auto& [stored_state, same_body, replaced] : cases) {
    ++update_id;
    SCOPED_TRACE(fmt::format("stored {}, {} body", framework::to_string(stored_state),
                             same_body ? "same" : "other"));
    InboxEntry first =
        stored_state == InboxState::unreadable ? unreadable(update_id) : entry(update_id, "first");
    ASSERT_EQ(store({first}), Ids{update_id});
    note_attempt(update_id, "database is locked");
    if (stored_state != InboxState::pending && stored_state != InboxState::unreadable) {
      finish({{.update_id = update_id, .state = stored_state, .error = "handler failed"}});
    }
    const InboxEntry again = entry(update_id, same_body ? first.raw : "second", kNoon + 1min, 200);

    EXPECT_EQ(store({again}), replaced ? Ids{update_id} : Ids{});

    const std::optional<InboxEntry> found = find(update_id);
    if (replaced) {
      // A new update: pending, with none of the old one's attempts or error.
      EXPECT_EQ(found, again);
    } else if (stored_state == InboxState::done) {
      EXPECT_EQ(found, std::nullopt) << "the handled update came back";
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->raw, first.raw);
      EXPECT_EQ(found->state, stored_state);
      EXPECT_EQ(found->attempts, 1);
      EXPECT_EQ(found->received_at, kNoon);
    }
  }
  const InboxCounts total = counts();
  EXPECT_EQ(total.pending + total.done + total.failed + total.unreadable, std::size(cases));
}

// Entry 10 was received after entry 30, so the expected order shows that sorting goes by update id
// and not by time. Whole entries are compared, including text outside ASCII and a missing chat; 20
// is done and 40 unreadable, so neither is waiting.
TEST_P(InboxContractTest, PendingGivesTheWaitingEntriesInUpdateIdOrderAsStored) {
  const InboxEntry thirty = entry(30, std::nullopt, kNoon + 2s, 7);
  const InboxEntry ten = entry(10, R"({"update_id":10,"text":"привет"})", kNoon + 5s, std::nullopt);
  // This chat id does not fit into 32 bits, so storing it needs a 64-bit column.
  const InboxEntry twenty = entry(20, std::nullopt, kNoon, -1001234567890);
  store({thirty, ten, twenty, unreadable(40)});
  finish({{.update_id = 20, .state = InboxState::done}});

  EXPECT_EQ(pending(), (std::vector{ten, thirty}));
}

// One call carries different outcomes for several entries, and an unknown id among them must not
// spoil the rest.
TEST_P(InboxContractTest, FinishRecordsEachOutcome) {
  store({entry(1), entry(2), entry(3), entry(4)});
  note_attempt(1, "database is locked");
  note_attempt(3, "database is locked");

  finish({{.update_id = 1, .state = InboxState::done},
          {.update_id = 2, .state = InboxState::failed, .error = "handler threw: boom"},
          // Without an error of its own, an outcome keeps the one its last attempt left.
          {.update_id = 3, .state = InboxState::failed},
          {.update_id = 99, .state = InboxState::done}});  // not stored: nothing to record

  EXPECT_EQ(ids_of(pending()), Ids{4});
  // Of four entries one is done and two failed, so 4 is the one left pending and supplies the
  // oldest receipt.
  EXPECT_EQ(counts(), (InboxCounts{.pending = 1,
                                   .done = 1,
                                   .failed = 2,
                                   .oldest_pending = kNoon,
                                   .oldest_pending_update_id = 4}));
  const auto failures = recent_failures(10);
  // Failures come with the highest id first. The check stops the test on a mismatch, because the
  // lines below index into the list.
  ASSERT_EQ(ids_of(failures), (Ids{3, 2}));
  EXPECT_EQ(failures[0].state, InboxState::failed);
  EXPECT_EQ(failures[0].last_error, "database is locked");
  EXPECT_EQ(failures[1].last_error, "handler threw: boom");
}

// Each noted attempt adds one and overwrites the error, so two calls leave a count of 2 and the
// second text. An id that is not stored is ignored, and entry 6 shows that a neighbour is not
// touched.
TEST_P(InboxContractTest, NoteAttemptCountsRunsAndKeepsTheEntryPending) {
  store({entry(5), entry(6)});
  note_attempt(5, "database is locked");
  note_attempt(5, "database or disk is full");
  note_attempt(77, "not stored");

  const auto waiting = pending();
  ASSERT_EQ(ids_of(waiting), (Ids{5, 6}));
  EXPECT_EQ(waiting[0].attempts, 2);
  EXPECT_EQ(waiting[0].last_error, "database or disk is full");
  EXPECT_EQ(waiting[1].attempts, 0);
  EXPECT_EQ(waiting[1].last_error, std::nullopt);
}

// The cutoff itself is excluded: entry 2, received 1 ms before noon, goes, while entry 3, received
// exactly at noon, stays. Entries 5, 6 and 7 are old enough but are pending, failed and
// unreadable, so they stay too.
TEST_P(InboxContractTest, PruneRemovesOnlyDoneEntriesReceivedBeforeTheCutoff) {
  store({entry(1, std::nullopt, kNoon - 1h), entry(2, std::nullopt, kNoon - 1ms),
         entry(3, std::nullopt, kNoon), entry(4, std::nullopt, kNoon + 1h),
         entry(5, std::nullopt, kNoon - 1h), entry(6, std::nullopt, kNoon - 1h),
         unreadable(7, kNoon - 1h)});
  finish({{.update_id = 1, .state = InboxState::done},
          {.update_id = 2, .state = InboxState::done},
          {.update_id = 3, .state = InboxState::done},
          {.update_id = 4, .state = InboxState::done},
          {.update_id = 6, .state = InboxState::failed, .error = "boom"}});

  // Entries 1 and 2 are removed; of the four done entries 3 and 4 remain.
  EXPECT_EQ(prune(kNoon), 2U);

  EXPECT_EQ(counts(), (InboxCounts{.pending = 1,
                                   .done = 2,
                                   .failed = 1,
                                   .unreadable = 1,
                                   .oldest_pending = kNoon - 1h,
                                   .oldest_pending_update_id = 5}));
  // Pruning again with the same cutoff finds nothing left to remove.
  EXPECT_EQ(prune(kNoon), 0U);
  // A pruned id is gone: its delivery again is stored as new.
  EXPECT_EQ(store({entry(1, std::nullopt, kNoon - 1h)}), Ids{1});
}

TEST_P(InboxContractTest, CountsEachStateAndTheOldestPendingReceipt) {
  EXPECT_EQ(counts(), InboxCounts{});

  // The lowest id is not the oldest; older entries that are no longer pending do not count.
  store({entry(1, std::nullopt, kNoon + 10s), entry(2, std::nullopt, kNoon),
         entry(3, std::nullopt, kNoon - 1h), entry(4, std::nullopt, kNoon - 2h),
         unreadable(5, kNoon - 3h)});
  finish({{.update_id = 3, .state = InboxState::done},
          {.update_id = 4, .state = InboxState::failed, .error = "boom"}});
  EXPECT_EQ(counts(), (InboxCounts{.pending = 2,
                                   .done = 1,
                                   .failed = 1,
                                   .unreadable = 1,
                                   .oldest_pending = kNoon,
                                   .oldest_pending_update_id = 2}));

  finish(
      {{.update_id = 1, .state = InboxState::done}, {.update_id = 2, .state = InboxState::done}});
  EXPECT_EQ(counts(), (InboxCounts{.done = 3, .failed = 1, .unreadable = 1}));
}

// Entry 3 was not tried and entry 2 ended as done, so neither is listed. Entry 4 is listed while
// still pending, because it has an attempt behind it.
TEST_P(InboxContractTest, RecentFailuresAreTheLatestFailedUnreadableAndRetriedEntries) {
  store({entry(1), entry(2), entry(3), entry(4), unreadable(5), entry(6)});
  note_attempt(2, "database is locked");  // then handled: no longer a failure
  note_attempt(4, "database is locked");  // still waiting to be tried again
  finish({{.update_id = 1, .state = InboxState::failed, .error = "first"},
          {.update_id = 2, .state = InboxState::done},
          {.update_id = 6, .state = InboxState::failed, .error = "latest"}});

  const auto failures = recent_failures(10);
  EXPECT_EQ(ids_of(failures), (Ids{6, 5, 4, 1}));
  ASSERT_EQ(failures.size(), 4U);
  EXPECT_EQ(failures[1], unreadable(5));
  EXPECT_EQ(failures[2].state, InboxState::pending);
  EXPECT_EQ(failures[2].attempts, 1);
  // The limit cuts the list after sorting, so it keeps the highest ids, and a limit of 0 gives an
  // empty list.
  EXPECT_EQ(ids_of(recent_failures(2)), (Ids{6, 5}));
  EXPECT_TRUE(recent_failures(0).empty());
}

// What replicas sharing the inbox ask it: a chat's pending entries, the chats with pending
// entries (in the order of their first), and the pending entries of no chat received before a
// moment.
TEST_P(InboxContractTest, SharedQueriesFindThePendingEntriesByChat) {
  store({entry(10, std::nullopt, kNoon, 300), entry(11, std::nullopt, kNoon, 100),
         entry(12, std::nullopt, kNoon, 300), entry(13, std::nullopt, kNoon, 200),
         entry(14, std::nullopt, kNoon - 1h, std::nullopt),
         entry(15, std::nullopt, kNoon, std::nullopt), entry(16, std::nullopt, kNoon, 400)});
  finish({{.update_id = 13, .state = InboxState::done},
          {.update_id = 16, .state = InboxState::failed}});

  EXPECT_EQ(ids_of(run_awaitable(inbox->pending_in_chat(300))), (Ids{10, 12}));
  EXPECT_EQ(ids_of(run_awaitable(inbox->pending_in_chat(200))), Ids{});
  EXPECT_EQ(run_awaitable(inbox->pending_chats()), (Ids{300, 100}));
  EXPECT_EQ(ids_of(run_awaitable(inbox->pending_without_chat(kNoon))), Ids{14});
  EXPECT_EQ(ids_of(run_awaitable(inbox->pending_without_chat(kNoon + 1ms))), (Ids{14, 15}));
}

TEST_P(InboxContractTest, AnUnreadableBodyIsKeptByteForByte) {
  // A proxy's answer need not be UTF-8, and may hold a zero byte.
  constexpr char kBody[] = "\xff\xfe<html>\0\x80 Bad Gateway";
  InboxEntry garbage = unreadable(9);
  // The length is given because the body holds a zero byte, at which a plain C string would end.
  // sizeof also counts the closing zero, hence the minus one.
  garbage.raw = std::string(kBody, sizeof kBody - 1);
  ASSERT_EQ(store({garbage}), Ids{9});
  EXPECT_EQ(find(9), garbage);
  // The same bytes again are the same delivery.
  EXPECT_EQ(store({garbage}), Ids{});
}

// --- What the inboxes in a database add ---------------------------------------------------------

class StoredInboxTest : public InboxCalls, public ::testing::TestWithParam<Engine> {
protected:
  // Creates the storage for the engine first, since reopen opens the database from it.
  void SetUp() override {
    storage.emplace(GetParam());
    reopen();
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, StoredInboxTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql),
                         host::testing::engine_name);

// Entry 1 stands for an update whose handling was cut short: its attempt count and error have to
// be read back from the database, not from memory.
TEST_P(StoredInboxTest, EntriesSurviveReopeningTheDatabase) {
  store({entry(1), entry(2), unreadable(3)});
  note_attempt(1, "database is locked");
  finish({{.update_id = 2, .state = InboxState::done}});

  reopen();

  // The expected entry is built afresh, with what note_attempt should have left on it.
  InboxEntry interrupted = entry(1);
  interrupted.attempts = 1;
  interrupted.last_error = "database is locked";
  EXPECT_EQ(pending(), std::vector{interrupted});
  EXPECT_EQ(counts(), (InboxCounts{.pending = 1,
                                   .done = 1,
                                   .unreadable = 1,
                                   .oldest_pending = kNoon,
                                   .oldest_pending_update_id = 1}));
  // Telegram delivers again after a restart what it had not seen confirmed.
  EXPECT_EQ(store({entry(1), entry(2), entry(4)}), Ids{4});
}

// A bot that was down for a day comes back to more old entries than one batch of the prune
// takes: it goes on until none is left, and leaves the younger and the unfinished ones.
TEST_P(StoredInboxTest, PruneRemovesMoreOldEntriesThanOneBatchHolds) {
  constexpr std::int64_t kOld = 2100;
  std::vector<InboxEntry> entries;
  std::vector<InboxOutcome> outcomes;
  for (std::int64_t id = 1; id <= kOld + 2; ++id) {
    entries.push_back(entry(id, std::nullopt, id <= kOld ? kNoon - 25h : kNoon));
    if (id != 5) outcomes.push_back({.update_id = id, .state = InboxState::done});
  }
  store(std::move(entries));
  finish(std::move(outcomes));

  EXPECT_EQ(prune(kNoon - 24h), static_cast<std::size_t>(kOld - 1));

  EXPECT_EQ(
      counts(),
      (InboxCounts{
          .pending = 1, .done = 2, .oldest_pending = kNoon - 25h, .oldest_pending_update_id = 5}));
}

// A trigger refuses the second of three entries, so the failure comes after the first has been
// inserted. The batch has to be one transaction: either all of it is stored or none.
TEST_P(StoredInboxTest, AStoreThatFailsPartWayStoresNothing) {
  const bool sqlite = GetParam() == Engine::sqlite;
  // SQLite lets a trigger hold its statements directly, while PostgreSQL needs a function that the
  // trigger then calls.
  storage->execute(
      sqlite ? "CREATE TRIGGER refuse_two BEFORE INSERT ON inbox WHEN NEW.update_id = 2 "
               "BEGIN SELECT RAISE(ABORT, 'update 2 refused'); END"
             : "CREATE FUNCTION refuse_two() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
               "IF NEW.update_id = 2 THEN RAISE EXCEPTION 'update 2 refused'; END IF; "
               "RETURN NEW; END $$; "
               "CREATE TRIGGER refuse_two BEFORE INSERT ON inbox FOR EACH ROW "
               "EXECUTE FUNCTION refuse_two()");

  EXPECT_THROW(store({entry(1), entry(2), entry(3)}), host::DatabaseError);
  // No entry is left, not even entry 1, whose insert had succeeded before the refusal.
  EXPECT_EQ(counts(), InboxCounts{});

  storage->execute(sqlite ? "DROP TRIGGER refuse_two" : "DROP TRIGGER refuse_two ON inbox");
  // With the trigger gone the same batch goes in whole, and 1 is reported as new, which confirms
  // that it had been rolled back.
  EXPECT_EQ(store({entry(1), entry(2), entry(3)}), (Ids{1, 2, 3}));
}

// --- What only the SQLite inbox does ------------------------------------------------------------

class SqliteInboxTest : public InboxCalls, public ::testing::Test {
protected:
  // Opens the SQLite database in the constructor, as there is no engine parameter to wait for.
  SqliteInboxTest() {
    storage.emplace(Engine::sqlite);
    reopen();
  }
};

// Waits out the connection's busy timeout (5 s), hence the only case of its kind here.
TEST_F(SqliteInboxTest, StoreOnADatabaseLockedByAnotherConnectionIsUnavailable) {
  store({entry(1)});
  RawConnection other(storage->path(), RawConnection::Mode::read_write);
  // Takes SQLite's write lock at once without changing anything, so the store below meets a locked
  // database.
  other.execute("BEGIN IMMEDIATE");

  // Written as try and catch because the text of the error is checked as well as its type.
  try {
    store({entry(2), entry(3)});
    ADD_FAILURE() << "stored while the database was locked";
  } catch (const host::DatabaseUnavailable& error) {
    EXPECT_NE(std::string(error.what()).find("locked"), std::string::npos) << error.what();
  }
  // Reading does not wait for the writer (write-ahead log).
  EXPECT_EQ(ids_of(pending()), Ids{1});

  other.execute("ROLLBACK");
  // Both ids are new, so the refused attempt left nothing behind and the connection can still be
  // used after it.
  EXPECT_EQ(store({entry(2), entry(3)}), (Ids{2, 3}));
}

}  // namespace
