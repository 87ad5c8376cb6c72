#include "sqlite_connection.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "host/database_errors.hpp"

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
    case SQLITE_NOMEM: return true;
    default: return false;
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
  const int result =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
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

namespace {

ConnectionHandle open_handle(const std::string& name, int flags, const std::string& path) {
  sqlite3* raw = nullptr;
  const int result = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  ConnectionHandle handle(raw);
  if (result != SQLITE_OK) {
    throw DatabaseError(fmt::format("database: cannot open '{}': {}", path,
                                    raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(result)));
  }
  return handle;
}

// "file:PATH?immutable=1", with the characters a URI's path cannot hold escaped.
std::string immutable_uri(const std::string& path) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

bool readable(Connection& connection) {
  return sqlite3_exec(connection.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr,
                      nullptr) == SQLITE_OK;
}

}  // namespace

Connection Connection::open_read_only(const std::string& path) {
  constexpr int kFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  Connection connection(open_handle(path, kFlags, path));
  if (sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs) != SQLITE_OK) fail(connection.get());
  if (readable(connection)) return connection;
  // A database in WAL mode needs its shared-memory index, which a read-only folder cannot take
  // when no process has the database open. With no log beside it, no process can be writing
  // it either, so the file alone is the whole database and may be read as unchanging.
  const bool log_exists = std::filesystem::exists(path + "-wal");
  if (sqlite3_extended_errcode(connection.get()) != SQLITE_CANTOPEN || log_exists) {
    fail(connection.get());
  }
  Connection immutable(open_handle(immutable_uri(path), kFlags | SQLITE_OPEN_URI, path));
  if (!readable(immutable)) fail(immutable.get());
  return immutable;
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
