// The schema's versions: a new database gets the current one, a file made before versions were
// kept is upgraded in place with everything in it, a database of a newer version is refused, and
// replicas that start together on a new PostgreSQL database leave one schema.

#include "host/database.hpp"
#include "host/database_errors.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "database_engines.hpp"
#include "framework/inbox.hpp"
#include "raw_connection.hpp"
#include "support/run_awaitable.hpp"
#include "temp_directory.hpp"

namespace {

using host::testing::Engine;
using host::testing::EngineDatabase;
using host::testing::RawConnection;
using stars::testing::run_awaitable;

// The version a database opened by this program is at.
constexpr const char* kCurrentVersion = "4";

// The schema of a file the bot wrote before the schema had versions, as it was.
constexpr const char* kUnversionedSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  tg_id         INTEGER PRIMARY KEY,
  username      TEXT,
  first_name    TEXT,
  last_name     TEXT,
  language_code TEXT,
  is_bot        INTEGER NOT NULL DEFAULT 0,
  created_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS balances (
  tg_id         INTEGER PRIMARY KEY,
  balance_minor INTEGER NOT NULL CHECK (typeof(balance_minor) = 'integer')
);
CREATE TABLE IF NOT EXISTS payments (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  tg_id          INTEGER NOT NULL,
  amount_minor   INTEGER NOT NULL CHECK (typeof(amount_minor) = 'integer'),
  payment_system TEXT NOT NULL,
  created_at     TEXT NOT NULL DEFAULT (datetime('now')),
  telegram_payment_charge_id TEXT,
  credited       INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS payments_by_user ON payments (tg_id);
CREATE UNIQUE INDEX IF NOT EXISTS payments_by_charge ON payments (telegram_payment_charge_id);
CREATE TABLE IF NOT EXISTS keys (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  tg_id      INTEGER NOT NULL,
  "key"      TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS keys_by_user ON keys (tg_id);
CREATE TABLE IF NOT EXISTS payment_notices (
  telegram_payment_charge_id TEXT PRIMARY KEY,
  tg_id        INTEGER NOT NULL,
  amount_minor INTEGER NOT NULL,
  state        TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'refused')),
  created_at   TEXT NOT NULL DEFAULT (datetime('now')),
  last_error   TEXT
);
CREATE INDEX IF NOT EXISTS payment_notices_pending ON payment_notices (state)
  WHERE state = 'pending';
CREATE TABLE IF NOT EXISTS bot_meta (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS inbox (
  update_id   INTEGER PRIMARY KEY,
  chat_id     INTEGER,
  raw         TEXT NOT NULL,
  state       TEXT NOT NULL CHECK (state IN ('pending', 'done', 'failed', 'unreadable')),
  attempts    INTEGER NOT NULL DEFAULT 0,
  last_error  TEXT,
  received_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS inbox_by_state ON inbox (state, update_id);
CREATE TABLE IF NOT EXISTS conversations (
  bot_id  INTEGER NOT NULL,
  chat_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  state   TEXT,
  data    TEXT NOT NULL DEFAULT '{}',
  PRIMARY KEY (bot_id, chat_id, user_id)
) WITHOUT ROWID;
)sql";

// What such a file held: two users, one paid twice (one payment credited and told, one recorded
// when the bot stopped before the credit), a key, an update waiting and a conversation.
constexpr const char* kUnversionedRows = R"sql(
INSERT INTO users (tg_id, username, first_name, created_at) VALUES
  (7, 'anna', 'Anna', '2025-01-02 03:04:05'), (8, NULL, 'Boris', '2025-01-03 00:00:00');
INSERT INTO balances (tg_id, balance_minor) VALUES (7, 50000), (8, 0);
INSERT INTO payments (tg_id, amount_minor, payment_system, created_at, telegram_payment_charge_id,
                      credited) VALUES
  (7, 50000, 'stars', '2025-01-02 03:05:00', 'charge-1', 1),
  (7, 9950, 'stars', '2025-01-04 10:00:00', 'charge-2', 0);
INSERT INTO keys (tg_id, "key") VALUES (7, 'key-1');
INSERT INTO payment_notices (telegram_payment_charge_id, tg_id, amount_minor, state) VALUES
  ('charge-1', 7, 50000, 'pending');
INSERT INTO inbox (update_id, chat_id, raw, state, received_at) VALUES
  (41, 7, '{"update_id":41}', 'pending', 1735787045000);
INSERT INTO conversations (bot_id, chat_id, user_id, state, data) VALUES
  (1, 7, 7, 'StarsPay:entering_amount', '{"amount":150}');
)sql";

TEST(SqliteSchemaTest, AFileFromBeforeVersionsIsVersionOneAndKeepsEverything) {
  host::testing::TempDirectory directory;
  const auto path = directory.path() / "stars.db";
  {
    RawConnection made(path, RawConnection::Mode::read_write_create);
    made.execute(kUnversionedSchema);
    made.execute(kUnversionedRows);
  }

  const auto database = host::open_database("sqlite:" + path.string());

  EXPECT_EQ(RawConnection(path).scalar("SELECT group_concat(version) FROM schema_version"),
            kCurrentVersion);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 50000);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(8)), 0);
  EXPECT_EQ(run_awaitable(database->get_key_count(7)), 1);
  const std::vector<host::PaymentRecord> payments{{.id = 1,
                                                   .tg_id = 7,
                                                   .amount_minor = 50000,
                                                   .payment_system = "stars",
                                                   .created_at = "2025-01-02 03:05:00",
                                                   .telegram_payment_charge_id = "charge-1",
                                                   .credited = true},
                                                  {.id = 2,
                                                   .tg_id = 7,
                                                   .amount_minor = 9950,
                                                   .payment_system = "stars",
                                                   .created_at = "2025-01-04 10:00:00",
                                                   .telegram_payment_charge_id = "charge-2",
                                                   .credited = false}};
  EXPECT_EQ(run_awaitable(database->list_payments(std::nullopt)), payments);
  const std::vector<host::PaymentNotice> notices{
      {.telegram_payment_charge_id = "charge-1", .tg_id = 7, .amount_minor = 50000}};
  EXPECT_EQ(run_awaitable(database->pending_notices()), notices);
  const auto waiting = run_awaitable(database->inbox()->pending());
  ASSERT_EQ(waiting.size(), 1U);
  EXPECT_EQ(waiting[0].raw, R"({"update_id":41})");
  const framework::StorageKey key{.bot_id = 1, .chat_id = 7, .user_id = 7};
  EXPECT_EQ(run_awaitable(database->conversation_storage()->get_state(key)),
            "StarsPay:entering_amount");

  // The payment the bot stopped before crediting is credited once, as it would have been.
  run_awaitable(database->update_balance(7, 99.5, "charge-2"));
  run_awaitable(database->update_balance(7, 99.5, "charge-2"));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 59950);
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(SqliteSchemaTest, ReadingOnlyWritesNothingAndRefusesAFileOfAnotherVersion) {
  host::testing::TempDirectory directory;
  const auto path = directory.path() / "stars.db";
  const std::string url = "sqlite:" + path.string();
  run_awaitable(host::open_database(url)->update_balance(7, 5, std::nullopt));  // closed again

  const std::string made = file_bytes(path);
  EXPECT_EQ(run_awaitable(host::open_database_for_reading(url)->get_balance_minor(7)), 500);
  EXPECT_EQ(file_bytes(path), made) << "read without a write";

  struct Case {
    const char* change;
    const char* says;
  };
  const Case cases[] = {
      {"UPDATE schema_version SET version = version - 1", "older than this program's"},
      {"UPDATE schema_version SET version = 99", "newer than this program's"},
  };
  for (const auto& [change, says] : cases) {
    RawConnection(path, RawConnection::Mode::read_write).execute(change);
    const std::string before = file_bytes(path);
    try {
      (void)host::open_database_for_reading(url);
      ADD_FAILURE() << change << ": opened";
    } catch (const host::DatabaseError& error) {
      EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
    }
    EXPECT_EQ(file_bytes(path), before) << change << ": not brought up to date";
    RawConnection(path, RawConnection::Mode::read_write)
        .execute("UPDATE schema_version SET version = 1");
  }

  const auto empty = directory.path() / "empty.db";
  std::ofstream{empty};
  EXPECT_THROW((void)host::open_database_for_reading("sqlite:" + empty.string()),
               host::DatabaseError);
  EXPECT_EQ(std::filesystem::file_size(empty), 0u) << "no tables made";
}

class SchemaTest : public host::testing::EngineTest {};

INSTANTIATE_TEST_SUITE_P(Engines, SchemaTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         host::testing::engine_name);

TEST_P(SchemaTest, ANewDatabaseIsAtTheCurrentVersionAndOpeningAgainChangesNothing) {
  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM schema_version"), "1");
  EXPECT_EQ(storage->scalar("SELECT version FROM schema_version"), kCurrentVersion);
  run_awaitable(database->update_balance(7, 5, std::nullopt));

  reopen();

  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM schema_version"), "1");
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 500);
}

TEST_P(SchemaTest, ADatabaseOfANewerVersionIsRefused) {
  database.reset();
  storage->execute("UPDATE schema_version SET version = 99");
  try {
    (void)storage->open();
    ADD_FAILURE() << "opened";
  } catch (const host::DatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("newer"), std::string::npos) << error.what();
  }
}

// A database of version 1, as the bot left it before payments kept their Stars and refunds and
// before the notice outbox: made here from a new one by taking the later columns away again.
TEST_P(SchemaTest, ADatabaseOfVersionOneIsUpgradedKeepingEveryPayment) {
  run_awaitable(database->add_payment(7, 500, "stars", "charge-1"));
  run_awaitable(database->update_balance(7, 500, "charge-1"));
  run_awaitable(database->add_payment(7, 99.5, "stars", "charge-2"));
  run_awaitable(database->add_payment(8, 1, "stars", std::nullopt));
  const auto before = run_awaitable(database->list_payments(std::nullopt));
  database.reset();
  for (const char* column : {"stars_paid", "refunded_at", "refusal"}) {
    storage->execute(std::string("ALTER TABLE payments DROP COLUMN ") + column);
  }
  for (const char* column : {"sending_until", "paid_in_chat"}) {
    storage->execute(std::string("ALTER TABLE payment_notices DROP COLUMN ") + column);
  }
  storage->execute("UPDATE schema_version SET version = 1");

  reopen();

  EXPECT_EQ(storage->scalar("SELECT version FROM schema_version"), kCurrentVersion);
  const auto after = run_awaitable(database->list_payments(std::nullopt));
  EXPECT_EQ(after, before) << "every row kept, the new columns empty";
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].stars_paid, std::nullopt);
  EXPECT_EQ(after[0].refunded_at, std::nullopt);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 50000);
  // The upgraded ledger works as a new one: the payment stopped before its credit is credited
  // once, and a refund is applied once.
  EXPECT_TRUE(run_awaitable(database->update_balance(7, 99.5, "charge-2")));
  EXPECT_FALSE(run_awaitable(database->update_balance(7, 99.5, "charge-2")));
  const host::RefundRequest refund{.telegram_payment_charge_id = "charge-1"};
  EXPECT_EQ(run_awaitable(database->apply_refund(refund)).state,
            host::RefundOutcome::State::applied);
  EXPECT_EQ(run_awaitable(database->apply_refund(refund)).state,
            host::RefundOutcome::State::already_refunded);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 9950);
}

// A database of version 2, whose inbox was found by state and update id alone: made here from a
// new one by putting that index back. The upgrade keeps every entry, and the prune that then
// finds the old done entries by their age removes only those.
TEST_P(SchemaTest, ADatabaseOfVersionTwoIsUpgradedKeepingItsInbox) {
  using namespace std::chrono_literals;
  const auto now =
      std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  std::vector<framework::InboxEntry> entries;
  for (std::int64_t id = 1; id <= 4; ++id) {
    entries.push_back({.update_id = id,
                       .chat = 7,
                       .raw = "{\"update_id\":" + std::to_string(id) + "}",
                       .received_at = id <= 2 ? now - 48h : now});
  }
  const auto inbox = database->inbox();
  run_awaitable(inbox->store(entries));
  run_awaitable(inbox->finish({{.update_id = 1}, {.update_id = 3}}));
  database.reset();
  storage->execute("DROP INDEX inbox_by_state_and_age");
  storage->execute("CREATE INDEX inbox_by_state ON inbox (state, update_id)");
  for (const char* column : {"sending_until", "paid_in_chat"}) {  // the later version's
    storage->execute(std::string("ALTER TABLE payment_notices DROP COLUMN ") + column);
  }
  storage->execute("UPDATE schema_version SET version = 2");

  reopen();

  EXPECT_EQ(storage->scalar("SELECT version FROM schema_version"), kCurrentVersion);
  const bool sqlite = GetParam() == Engine::sqlite;
  EXPECT_EQ(storage->scalar(sqlite
                                ? "SELECT group_concat(name) FROM sqlite_master "
                                  "WHERE tbl_name = 'inbox' AND name LIKE 'inbox_by_state%'"
                                : "SELECT string_agg(indexname, ',') FROM pg_indexes "
                                  "WHERE tablename = 'inbox' AND indexname LIKE 'inbox_by_state%'"),
            "inbox_by_state_and_age");
  const auto upgraded = database->inbox();
  EXPECT_EQ(run_awaitable(upgraded->prune(std::chrono::system_clock::now() - 24h)), 1U);
  const auto waiting = run_awaitable(upgraded->pending());
  ASSERT_EQ(waiting.size(), 2U);
  EXPECT_EQ(waiting[0], entries[1]);
  EXPECT_EQ(waiting[1], entries[3]);
  EXPECT_EQ(run_awaitable(upgraded->counts()).done, 1U);
}

// Replicas started together on a new database: one migrates, the others wait for it under the
// advisory lock and then find the schema made.
TEST(PostgresSchemaTest, ReplicasOpeningANewDatabaseTogetherLeaveOneSchema) {
  EngineDatabase storage(Engine::postgresql);
  constexpr int kReplicas = 6;
  std::vector<std::shared_ptr<host::Database>> opened(kReplicas);
  std::vector<std::string> failures(kReplicas);
  {
    std::vector<std::jthread> replicas;
    for (int i = 0; i < kReplicas; ++i) {
      replicas.emplace_back([&, i] {
        try {
          opened[static_cast<std::size_t>(i)] = storage.open();
        } catch (const std::exception& error) {
          failures[static_cast<std::size_t>(i)] = error.what();
        }
      });
    }
  }
  for (int i = 0; i < kReplicas; ++i) {
    EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "replica " << i;
  }
  EXPECT_EQ(storage.scalar("SELECT COUNT(*) || ' ' || MAX(version) FROM schema_version"),
            std::string("1 ") + kCurrentVersion);
  EXPECT_EQ(storage.scalar("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), "10");
  // Each replica works on what the others see.
  for (int i = 0; i < kReplicas; ++i) {
    if (opened[static_cast<std::size_t>(i)]) {
      run_awaitable(opened[static_cast<std::size_t>(i)]->update_balance(1, 1, std::nullopt));
    }
  }
  EXPECT_EQ(run_awaitable(opened.front()->get_balance_minor(1)), 100 * kReplicas);
}

}  // namespace
