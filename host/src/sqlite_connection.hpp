#pragma once

// The SQLite handles the host's storage is built on: a connection with a cache of prepared
// statements, a statement in use, and a write transaction. Internal to the host library.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

namespace host::sqlite {

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Throws the connection's last error: DatabaseUnavailable when the database itself cannot be
// used right now (locked, read-only, full, damaged, unreachable), so that the work is tried
// again later; DatabaseError for everything else (a constraint, a misuse).
[[noreturn]] void fail(sqlite3* connection);

// A prepared statement in use. Leaving the scope resets it and drops its bindings, so the
// connection's cache can hand it out again.
class Statement {
public:
  Statement(sqlite3* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_int64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& bind_text(int index, std::string_view value) {
    check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  Statement& bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
  }
  Statement& bind_optional_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
  }
  Statement& bind_null(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
  }

  // True while there is a row to read.
  bool next_row() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(connection_);
  }
  // Runs a statement that returns no rows.
  void run() {
    while (next_row()) {
    }
  }

  [[nodiscard]] int column_count() const { return sqlite3_column_count(statement_); }
  [[nodiscard]] int column_type_at(int column) const {
    return sqlite3_column_type(statement_, column);
  }
  [[nodiscard]] std::int64_t int64_at(int column) const {
    return sqlite3_column_int64(statement_, column);
  }
  [[nodiscard]] std::optional<std::int64_t> optional_int64_at(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return int64_at(column);
  }
  [[nodiscard]] std::optional<std::string> optional_text_at(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return text_at(column);
  }
  [[nodiscard]] std::string text_at(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }

private:
  void check(int result) const {
    if (result != SQLITE_OK) fail(connection_);
  }

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

class Connection {
public:
  // Opens (creating if needed) the database file; ":memory:" gives a private in-memory one.
  static Connection open(const std::string& path);
  // Opens an existing database file for reading only, with no wait for locks: a statement that
  // meets one fails at once with DatabaseUnavailable.
  static Connection open_reader(const std::string& path);
  // Opens an existing database file that this process may only read (a read-only file or
  // folder): nothing is written, not even the write-ahead log's settings.
  static Connection open_read_only(const std::string& path);

  [[nodiscard]] sqlite3* get() const noexcept { return handle_.get(); }

  // Runs SQL without parameters (schema, pragmas, transaction control).
  void execute(const char* sql) {
    if (sqlite3_exec(get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(get());
  }

  // Each SQL constant is prepared once and kept for the life of the connection.
  Statement prepare(const char* sql) {
    auto& cached = statements_[sql];
    if (!cached) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
          SQLITE_OK) {
        fail(get());
      }
      cached.reset(raw);
    }
    return Statement(get(), cached.get());
  }

private:
  explicit Connection(ConnectionHandle handle) : handle_(std::move(handle)) {}

  // Declared after the handle: statements are finalized before the connection closes.
  ConnectionHandle handle_;
  std::unordered_map<const char*, StatementHandle> statements_;
};

// Commits on request; rolls back when left by an exception. Outside a transaction it is one of
// its own; inside one (the worker runs several callers' work in one transaction) it is a
// savepoint, so that its rollback undoes only its own part.
class WriteTransaction {
public:
  explicit WriteTransaction(Connection& connection)
      : connection_(connection), nested_(sqlite3_get_autocommit(connection.get()) == 0) {
    // IMMEDIATE takes the write lock at once, so the busy timeout covers the whole
    // transaction instead of failing when a read would be upgraded to a write.
    connection_.execute(nested_ ? "SAVEPOINT write_transaction" : "BEGIN IMMEDIATE");
  }
  ~WriteTransaction() {
    if (committed_) return;
    sqlite3* db = connection_.get();
    if (!nested_) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else if (sqlite3_get_autocommit(db) == 0) {
      // Unless SQLite already rolled back the whole transaction (after a full disk, say).
      sqlite3_exec(db, "ROLLBACK TO write_transaction; RELEASE write_transaction", nullptr, nullptr,
                   nullptr);
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    connection_.execute(nested_ ? "RELEASE write_transaction" : "COMMIT");
    committed_ = true;
  }

private:
  Connection& connection_;
  bool nested_;
  bool committed_ = false;
};

// A read transaction outside any other: the statements in it see one moment of the database,
// whatever commits meanwhile. Ends when left.
class ReadTransaction {
public:
  explicit ReadTransaction(Connection& connection) : connection_(connection) {
    connection_.execute("BEGIN");
  }
  ~ReadTransaction() { sqlite3_exec(connection_.get(), "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
  Connection& connection_;
};

}  // namespace host::sqlite
