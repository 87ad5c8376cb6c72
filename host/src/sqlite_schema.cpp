#include "sqlite_schema.hpp"

#include <iterator>

#include <fmt/format.h>

#include "host/database_errors.hpp"

namespace host::sqlite {

namespace {

// --- The migrations, oldest first. A released migration is never changed: a file that ran it
// would not run it again. ---------------------------------------------------------------------

// Amounts are whole hundredths. The CHECK on balances refuses the REAL that SQLite silently
// produces when a sum leaves the 64-bit range, so an overflowing credit fails instead of
// corrupting the balance. IF NOT EXISTS throughout: a file made before versions were kept holds
// these tables already, and any it lacks are made.
constexpr const char* kVersion1 = R"sql(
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
-- The user is told of a credit once it has committed: the notice is written in the credit's
-- transaction and marked sent once Telegram has accepted it, so that one still pending after a
-- crash is sent at the next start.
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
-- What the bot writes about itself: the probe that proves at start that the file can be written.
CREATE TABLE IF NOT EXISTS bot_meta (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
-- The inbox of received updates. received_at is in milliseconds since the Unix epoch (UTC), so
-- that ages are plain sums.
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

// The ledger of Stars: what each payment brought in Telegram Stars (NULL for payments recorded
// before it was kept), when it was refunded (UTC, as created_at), and why a payment the bot
// refused to credit was refused (NULL for every other payment).
constexpr const char* kVersion2 = R"sql(
ALTER TABLE payments ADD COLUMN stars_paid INTEGER CHECK (typeof(stars_paid) IN ('integer', 'null'));
ALTER TABLE payments ADD COLUMN refunded_at TEXT;
ALTER TABLE payments ADD COLUMN refusal TEXT;
)sql";

// The inbox found by state and age: the prune finds the done entries older than a day, and the
// counts the entries of one state, without walking the others. Update ids are the rowid, which
// every index holds already.
constexpr const char* kVersion3 = R"sql(
DROP INDEX IF EXISTS inbox_by_state;
CREATE INDEX IF NOT EXISTS inbox_by_state_and_age ON inbox (state, received_at);
)sql";

// The notice outbox: a notice being sent is held by its sender until sending_until
// (milliseconds since the Unix epoch, UTC), so that no other process sends it meanwhile; a hold
// that ran out belongs to a sender that died. paid_in_chat is the chat a payment was made in
// when it was not the payer's private chat, where the notice goes if the payer's chat refuses it.
constexpr const char* kVersion4 = R"sql(
ALTER TABLE payment_notices ADD COLUMN sending_until INTEGER;
ALTER TABLE payment_notices ADD COLUMN paid_in_chat INTEGER;
)sql";

struct Migration {
  int version;
  const char* sql;
};

constexpr Migration kMigrations[] = {
    {1, kVersion1},
    {2, kVersion2},
    {3, kVersion3},
    {4, kVersion4},
};
static_assert(std::size(kMigrations) == kSchemaVersion &&
              kMigrations[kSchemaVersion - 1].version == kSchemaVersion);

// One row, whose `version` says which migrations the file has run.
constexpr const char* kCreateVersionTable = "CREATE TABLE IF NOT EXISTS schema_version ("
                                            "  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),"
                                            "  version   INTEGER NOT NULL)";
constexpr const char* kSelectVersion = "SELECT version FROM schema_version";
constexpr const char* kWriteVersion =
    "INSERT INTO schema_version (singleton, version) VALUES (1, ?1) "
    "ON CONFLICT (singleton) DO UPDATE SET version = excluded.version";
constexpr const char* kFindTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1";

bool has_table(Connection& connection, const char* name) {
  auto statement = connection.prepare(kFindTable);
  statement.bind_text(1, name);
  return statement.next_row();
}

struct FoundVersion {
  int version = 0;
  bool recorded = false;  // in schema_version, rather than read from the tables there are
};

FoundVersion found_version(Connection& connection) {
  if (!has_table(connection, "schema_version")) {
    // Made before versions were kept: version 1, unless it is a new file.
    return {.version = has_table(connection, "users") ? 1 : 0, .recorded = false};
  }
  auto statement = connection.prepare(kSelectVersion);
  if (!statement.next_row()) return {.version = 0, .recorded = false};
  return {.version = static_cast<int>(statement.int64_at(0)), .recorded = true};
}

void refuse_newer(const FoundVersion& found) {
  if (found.version > kSchemaVersion) {
    throw DatabaseError(fmt::format(
        "database: the file's schema is version {}, newer than this program's ({}); it was "
        "written by a newer stars-bot",
        found.version, kSchemaVersion));
  }
}

}  // namespace

void migrate(Connection& connection) {
  const FoundVersion before = found_version(connection);
  refuse_newer(before);
  if (before.recorded && before.version == kSchemaVersion) return;

  // The write lock first: another process opening the same file at the same moment waits here
  // and then finds the file up to date.
  WriteTransaction transaction(connection);
  const FoundVersion found = found_version(connection);
  refuse_newer(found);
  connection.execute(kCreateVersionTable);
  for (const auto& migration : kMigrations) {
    if (migration.version > found.version) connection.execute(migration.sql);
  }
  connection.prepare(kWriteVersion).bind_int64(1, kSchemaVersion).run();
  transaction.commit();
}

void check_readable(Connection& connection) {
  const FoundVersion found = found_version(connection);
  refuse_newer(found);
  if (!found.recorded && found.version == 0) {
    throw DatabaseError("database: the file holds no tables of the bot");
  }
  if (found.version < kSchemaVersion) {
    throw DatabaseError(fmt::format(
        "database: the file's schema is version {}, older than this program's ({}), and it is "
        "opened read-only, so it cannot be brought up to date: start `stars-bot run` on it once, "
        "or run this command where the file can be written",
        found.version, kSchemaVersion));
  }
}

}  // namespace host::sqlite
