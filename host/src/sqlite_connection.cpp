#include "sqlite_connection.hpp"

#include <fmt/format.h>

#include "host/database.hpp"

namespace host::sqlite {

namespace {

// Lets the operator's commands read while the bot writes, and the bot write while they read.
constexpr const char* kUseWriteAheadLog = "PRAGMA journal_mode = WAL";
// How long a statement waits for another connection's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// The primary result codes that say the database cannot be used now rather than that the
// statement was wrong: retrying later can succeed once someone releases a lock, frees disk
// space, restores write permission or repairs the file.
bool is_unavailable(int result) {
  switch (result & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

// SQLite counts every allocation under one process-wide mutex, which the worker's thread and
// the readers' thread then take in turn thousands of times a second; nothing here reads the
// counts. Only possible before SQLite initialises: later (a test opened a connection first) the
// counting simply stays on.
void stop_counting_allocations() {
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

void fail(sqlite3* connection) {
  const std::string text = fmt::format("database: {}", sqlite3_errmsg(connection));
  if (is_unavailable(sqlite3_extended_errcode(connection))) throw DatabaseUnavailable(text);
  throw DatabaseError(text);
}

Connection Connection::open(const std::string& path) {
  stop_counting_allocations();
  sqlite3* raw = nullptr;
  // One thread uses the connection, so SQLite's own locking is not needed.
  const int result = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnectionHandle handle(raw);
  if (result != SQLITE_OK) {
    throw DatabaseError(fmt::format("database: cannot open '{}': {}", path,
                                    raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(result)));
  }
  Connection connection(std::move(handle));
  if (sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs) != SQLITE_OK) fail(connection.get());
  if (path != ":memory:" && !path.empty()) connection.execute(kUseWriteAheadLog);
  // Commits survive a crash of the process without a sync each; the worker syncs the commits
  // that must survive a power cut (Durability::power_loss).
  connection.execute("PRAGMA synchronous = NORMAL");
  return connection;
}

Connection Connection::open_reader(const std::string& path) {
  sqlite3* raw = nullptr;
  const int result =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnectionHandle handle(raw);
  if (result != SQLITE_OK) {
    throw DatabaseError(fmt::format("database: cannot open '{}': {}", path,
                                    raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(result)));
  }
  Connection connection(std::move(handle));
  // Read-write at the file level, so that it may use the shared-memory index of the write-ahead
  // log like any reader, but refusing every write.
  connection.execute("PRAGMA query_only = 1");
  return connection;
}

}  // namespace host::sqlite
