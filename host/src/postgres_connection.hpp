#pragma once

// The libpq handles the host's PostgreSQL storage is built on: a connection with a cache of
// prepared statements, the parameters of a statement, its result, and a transaction. Internal to
// the host library; blocking calls, meant for a thread that owns the connection (postgres::Pool).
//
// Failures are raised as DatabaseUnavailable when the server cannot serve right now and the
// same work may succeed later: the connection is lost or cannot be made, the server is shutting
// down or starting, it has no connection, memory or disk to spare, or the transaction lost a
// race (a serialization failure or a deadlock) and is rolled back. Anything else, a constraint
// or an overflow say, is DatabaseError. The texts are the server's, on one line; no text holds
// the connection URL, which may carry a password.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libpq_library.hpp"

namespace host::postgres {

struct ConnectionCloser {
  void operator()(PGconn* connection) const noexcept { libpq().PQfinish(connection); }
};
struct ResultClearer {
  void operator()(PGresult* result) const noexcept { libpq().PQclear(result); }
};

// Whether a statement that failed with this SQLSTATE failed because of the server's condition
// rather than its own content, so that running it again later can succeed.
bool is_unavailable(std::string_view sqlstate) noexcept;

// The values of a statement's parameters, $1, $2, ... in the order added, as text: the server
// reads each as the type the statement gives it.
class Params {
public:
  Params& int64(std::int64_t value);
  Params& text(std::string_view value);
  // Any bytes, for a bytea.
  Params& bytes(std::string_view value);
  Params& boolean(bool value);
  Params& optional_int64(std::optional<std::int64_t> value);
  Params& optional_text(const std::optional<std::string>& value);
  Params& null();

  [[nodiscard]] int size() const noexcept { return static_cast<int>(values_.size()); }
  // libpq's array of values, a null pointer for NULL; valid while the parameters live unchanged.
  [[nodiscard]] std::vector<const char*> pointers() const;

private:
  std::vector<std::optional<std::string>> values_;
};

// A statement's result, its values read as text.
class Result {
public:
  explicit Result(PGresult* result) : handle_(result) {}

  [[nodiscard]] int rows() const noexcept { return libpq().PQntuples(handle_.get()); }
  // The rows an INSERT, UPDATE or DELETE touched.
  [[nodiscard]] std::int64_t affected_rows() const;

  [[nodiscard]] bool is_null(int row, int column) const noexcept {
    return libpq().PQgetisnull(handle_.get(), row, column) != 0;
  }
  [[nodiscard]] std::string_view text_at(int row, int column) const noexcept {
    return {libpq().PQgetvalue(handle_.get(), row, column),
            static_cast<std::size_t>(libpq().PQgetlength(handle_.get(), row, column))};
  }
  [[nodiscard]] std::string string_at(int row, int column) const {
    return std::string(text_at(row, column));
  }
  [[nodiscard]] std::optional<std::string> optional_string_at(int row, int column) const;
  // A bytea's bytes.
  [[nodiscard]] std::string bytes_at(int row, int column) const;
  [[nodiscard]] std::int64_t int64_at(int row, int column) const;
  [[nodiscard]] std::optional<std::int64_t> optional_int64_at(int row, int column) const;
  [[nodiscard]] bool bool_at(int row, int column) const noexcept {
    return text_at(row, column) == "t";
  }

  [[nodiscard]] PGresult* get() const noexcept { return handle_.get(); }

private:
  std::unique_ptr<PGresult, ResultClearer> handle_;
};

class Connection {
public:
  // Connects to the database the URL names ("postgresql://..." or any libpq connection string).
  // The URL's own settings win over the defaults set here: a connect timeout, TCP keepalives so
  // that a server that vanished without a word is noticed, the application name. A server that
  // cannot be reached or refuses the connection is DatabaseUnavailable.
  // `connect_timeout` is libpq's: whole seconds, at least 2.
  static Connection open(const std::string& url,
                         std::chrono::seconds connect_timeout = std::chrono::seconds(10));

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  [[nodiscard]] PGconn* get() const noexcept { return handle_.get(); }

  // Runs SQL without parameters; several statements may be given (the schema, transaction
  // control), and the last one's result is given.
  Result execute(const char* sql);
  // Runs a statement with parameters. Each SQL constant is prepared once and kept for the life of
  // the connection.
  Result query(const char* sql, const Params& params = {});
  // As query(), unprepared, waiting no longer than `timeout` for the answer: a server cut off by
  // the network never answers, and a blocking call would wait for TCP to give up, many minutes.
  // Past the timeout it throws DatabaseUnavailable and the connection is of no further use.
  Result query_within(const char* sql, const Params& params, std::chrono::milliseconds timeout);

  // The connection was lost: it is of no further use, open another.
  [[nodiscard]] bool lost() const noexcept { return libpq().PQstatus(get()) != CONNECTION_OK; }
  // Inside a transaction (or a failed one), rather than between statements.
  [[nodiscard]] bool in_transaction() const noexcept {
    return libpq().PQtransactionStatus(get()) != PQTRANS_IDLE;
  }

  // Throws the failure of `result` (null when libpq could not even make one): DatabaseUnavailable
  // or DatabaseError, as described above.
  [[noreturn]] void fail(const PGresult* result) const;

private:
  explicit Connection(std::unique_ptr<PGconn, ConnectionCloser> handle)
      : handle_(std::move(handle)) {}
  // The result of a command, or its failure thrown.
  Result checked(PGresult* raw) const;

  std::unique_ptr<PGconn, ConnectionCloser> handle_;
  // The name each SQL constant was prepared under on this connection.
  std::unordered_map<const char*, std::string> prepared_;
};

// A transaction, by default at the server's default isolation, READ COMMITTED; `begin` may ask
// for another ("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"). Commits on request; rolls back
// when left by an exception.
class Transaction {
public:
  explicit Transaction(Connection& connection, const char* begin = "BEGIN");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // COMMIT. When the connection is lost while it runs, nobody can tell whether the transaction
  // committed: that is DatabaseUnavailable like any lost connection, never success. The work must
  // therefore be safe to run again, and is: every write is idempotent or keyed.
  void commit();

private:
  Connection& connection_;
  bool done_ = false;
};

// Rows sent to a COPY ... FROM STDIN in its text format, a field at a time, in the order of the
// statement's columns: one statement for many rows instead of a round trip each. Left without
// finish() (by an exception), the COPY is abandoned and the statement fails.
class CopyIn {
public:
  CopyIn(Connection& connection, const char* copy_sql);
  ~CopyIn();
  CopyIn(const CopyIn&) = delete;
  CopyIn& operator=(const CopyIn&) = delete;

  CopyIn& int64(std::int64_t value);
  CopyIn& text(std::string_view value);
  CopyIn& boolean(bool value);
  CopyIn& optional_text(const std::optional<std::string>& value);
  CopyIn& optional_int64(std::optional<std::int64_t> value);
  void end_row();
  // Sends what is left and gives the statement's outcome: its failure is thrown.
  void finish();

private:
  void separate();
  void send();

  Connection& connection_;
  std::string buffer_;
  bool row_started_ = false;
  bool finished_ = false;
};

}  // namespace host::postgres
