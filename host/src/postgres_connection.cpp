#include "postgres_connection.hpp"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host/database_errors.hpp"

namespace host::postgres {

namespace {

// The server's texts span lines ("ERROR:  ...\nDETAIL:  ..."); the inbox and the log keep one.
std::string one_line(std::string_view text) {
  std::string line;
  bool space = false;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) != 0) {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += c;
  }
  return line;
}

// Whether libpq's text of a failed connection says that the server refused the login, which the
// operator mends: a wrong password or none, a role or database that does not exist, no
// pg_hba.conf line, no CONNECT privilege, a TLS mode the server cannot meet. Anything else (no
// server there, one starting up or out of connections, a timeout) may pass by itself.
bool login_refused(std::string_view message) {
  static constexpr std::string_view kRefusals[] = {
      "authentication failed", "no password supplied", "no pg_hba.conf entry", "does not exist",
      "permission denied",     "does not support SSL", "certificate",
  };
  for (const std::string_view refusal : kRefusals) {
    if (message.find(refusal) != std::string_view::npos) return true;
  }
  return false;
}

// The server's NOTICEs ("relation already exists, skipping") would go to stderr otherwise.
void log_notice(void* /*context*/, const char* message) {
  spdlog::debug("database: {}", one_line(message));
}

}  // namespace

bool is_unavailable(std::string_view sqlstate) noexcept {
  if (sqlstate.size() != 5) return false;
  const std::string_view error_class = sqlstate.substr(0, 2);
  // Connection exceptions; insufficient resources (out of disk or memory, too many
  // connections); system errors (I/O).
  if (error_class == "08" || error_class == "53" || error_class == "58") return true;
  // The transaction lost a race and was rolled back: a serialization failure, a deadlock, or a
  // statement whose completion is unknown.
  if (sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "40003") return true;
  // The server is shutting down (fast or after a crash of a backend), or is starting up; this
  // backend was terminated by the operator.
  if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") return true;
  // A statement timeout or a cancel; a lock not granted in time; a server (a standby, or one
  // set read-only) that refuses writes; damaged data or indexes.
  return sqlstate == "57014" || sqlstate == "55P03" || sqlstate == "25006" || sqlstate == "XX001" ||
         sqlstate == "XX002";
}

// --- Params -------------------------------------------------------------------------------------

Params& Params::int64(std::int64_t value) {
  values_.emplace_back(std::to_string(value));
  return *this;
}

Params& Params::text(std::string_view value) {
  values_.emplace_back(std::string(value));
  return *this;
}

Params& Params::bytes(std::string_view value) {
  // The hex form of a bytea as text.
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string hex = "\\x";
  hex.reserve(2 + 2 * value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0f];
  }
  values_.emplace_back(std::move(hex));
  return *this;
}

Params& Params::boolean(bool value) {
  values_.emplace_back(value ? "true" : "false");
  return *this;
}

Params& Params::optional_int64(std::optional<std::int64_t> value) {
  return value ? int64(*value) : null();
}

Params& Params::optional_text(const std::optional<std::string>& value) {
  return value ? text(*value) : null();
}

Params& Params::null() {
  values_.emplace_back(std::nullopt);
  return *this;
}

std::vector<const char*> Params::pointers() const {
  std::vector<const char*> pointers;
  pointers.reserve(values_.size());
  for (const auto& value : values_) pointers.push_back(value ? value->c_str() : nullptr);
  return pointers;
}

// --- Result -------------------------------------------------------------------------------------

std::int64_t Result::affected_rows() const {
  const std::string_view count = libpq().PQcmdTuples(handle_.get());
  std::int64_t rows = 0;
  std::from_chars(count.data(), count.data() + count.size(), rows);
  return rows;
}

std::optional<std::string> Result::optional_string_at(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return string_at(row, column);
}

std::string Result::bytes_at(int row, int column) const {
  std::size_t length = 0;
  const auto* escaped =
      reinterpret_cast<const unsigned char*>(libpq().PQgetvalue(handle_.get(), row, column));
  const auto free_bytes = [](unsigned char* bytes) { libpq().PQfreemem(bytes); };
  std::unique_ptr<unsigned char, decltype(free_bytes)> bytes(
      libpq().PQunescapeBytea(escaped, &length), free_bytes);
  if (!bytes) throw DatabaseError("database: a stored bytea cannot be read");
  return {reinterpret_cast<const char*>(bytes.get()), length};
}

std::int64_t Result::int64_at(int row, int column) const {
  const std::string_view text = text_at(row, column);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw DatabaseError(fmt::format("database: '{}' is not a whole number", text));
  }
  return value;
}

std::optional<std::int64_t> Result::optional_int64_at(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return int64_at(row, column);
}

// --- Connection ---------------------------------------------------------------------------------

Connection Connection::open(const std::string& url, std::chrono::seconds connect_timeout) {
  // Earlier keywords are overridden by later ones: the URL, expanded in place of dbname, last.
  const char* const keywords[] = {"connect_timeout",
                                  "keepalives_idle",
                                  "keepalives_interval",
                                  "keepalives_count",
                                  "application_name",
                                  "dbname",
                                  nullptr};
  const std::string timeout = std::to_string(std::max<std::int64_t>(connect_timeout.count(), 2));
  const char* const values[] = {timeout.c_str(), "30",        "10",   "3",
                                "stars-bot",     url.c_str(), nullptr};
  std::unique_ptr<PGconn, ConnectionCloser> handle(
      libpq().PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (!handle) throw DatabaseUnavailable("database: out of memory for a connection");
  if (libpq().PQstatus(handle.get()) != CONNECTION_OK) {
    const std::string message = one_line(libpq().PQerrorMessage(handle.get()));
    std::string text = fmt::format("database: cannot connect: {}", message);
    if (login_refused(message)) throw DatabaseUnavailable(std::move(text));
    throw DatabaseUnreachable(std::move(text));
  }
  libpq().PQsetNoticeProcessor(handle.get(), &log_notice, nullptr);
  return Connection(std::move(handle));
}

void Connection::fail(const PGresult* result) const {
  const char* primary =
      result != nullptr ? libpq().PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  const char* sqlstate =
      result != nullptr ? libpq().PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  // Without the server's own message (the connection broke), libpq's says what happened.
  const std::string text = fmt::format(
      "database: {}", one_line(primary != nullptr ? primary : libpq().PQerrorMessage(get())));
  if (lost() || (sqlstate != nullptr && is_unavailable(sqlstate))) throw DatabaseUnavailable(text);
  throw DatabaseError(text);
}

Result Connection::checked(PGresult* raw) const {
  Result result(raw);
  const ExecStatusType status = raw != nullptr ? libpq().PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(raw);
  return result;
}

Result Connection::execute(const char* sql) { return checked(libpq().PQexec(get(), sql)); }

Result Connection::query(const char* sql, const Params& params) {
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    std::string name = fmt::format("s{}", prepared_.size());
    checked(libpq().PQprepare(get(), name.c_str(), sql, 0, nullptr));
    found = prepared_.emplace(sql, std::move(name)).first;
  }
  const std::vector<const char*> values = params.pointers();
  return checked(libpq().PQexecPrepared(get(), found->second.c_str(), params.size(), values.data(),
                                        nullptr, nullptr, 0));
}

Result Connection::query_within(const char* sql, const Params& params,
                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::vector<const char*> values = params.pointers();
  if (libpq().PQsendQueryParams(get(), sql, params.size(), nullptr, values.data(), nullptr, nullptr,
                                0) != 1) {
    fail(nullptr);
  }
  while (libpq().PQisBusy(get()) != 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd socket{.fd = libpq().PQsocket(get()), .events = POLLIN, .revents = 0};
    const int ready = left.count() > 0 ? ::poll(&socket, 1, static_cast<int>(left.count())) : 0;
    if (ready == 0) {
      throw DatabaseUnavailable(fmt::format("database: no answer within {} ms", timeout.count()));
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || libpq().PQconsumeInput(get()) != 1) fail(nullptr);
  }
  std::optional<Result> first;
  while (PGresult* raw = libpq().PQgetResult(get())) {
    if (!first) {
      first.emplace(raw);
    } else {
      libpq().PQclear(raw);
    }
  }
  if (!first) fail(nullptr);
  const ExecStatusType status = libpq().PQresultStatus(first->get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(first->get());
  return std::move(*first);
}

// --- Transaction --------------------------------------------------------------------------------

Transaction::Transaction(Connection& connection, const char* begin) : connection_(connection) {
  connection_.execute(begin);
}

Transaction::~Transaction() {
  if (done_ || connection_.lost()) return;
  libpq().PQclear(libpq().PQexec(connection_.get(), "ROLLBACK"));
}

void Transaction::commit() {
  std::optional<Result> result;
  try {
    result.emplace(connection_.execute("COMMIT"));
  } catch (const DatabaseUnavailable& error) {
    done_ = true;
    if (!connection_.lost()) throw;
    throw DatabaseUnavailable(fmt::format(
        "{} (during COMMIT: the transaction may or may not have committed)", error.what()));
  }
  done_ = true;
  // A transaction that had failed answers COMMIT with ROLLBACK.
  if (std::string_view(libpq().PQcmdStatus(result->get())) != "COMMIT") {
    throw DatabaseError("database: the transaction was rolled back instead of committed");
  }
}

// --- CopyIn -------------------------------------------------------------------------------------

namespace {
// What COPY's text format sends at once.
constexpr std::size_t kCopyChunk = 64 * 1024;
}  // namespace

CopyIn::CopyIn(Connection& connection, const char* copy_sql) : connection_(connection) {
  const Result started(libpq().PQexec(connection_.get(), copy_sql));
  if (libpq().PQresultStatus(started.get()) != PGRES_COPY_IN) connection_.fail(started.get());
}

CopyIn::~CopyIn() {
  if (finished_ || connection_.lost()) return;
  libpq().PQputCopyEnd(connection_.get(), "abandoned");
  while (PGresult* result = libpq().PQgetResult(connection_.get())) libpq().PQclear(result);
}

void CopyIn::separate() {
  if (row_started_) buffer_ += '\t';
  row_started_ = true;
}

CopyIn& CopyIn::int64(std::int64_t value) {
  separate();
  buffer_ += std::to_string(value);
  return *this;
}

CopyIn& CopyIn::text(std::string_view value) {
  separate();
  for (const char c : value) {
    switch (c) {
      case '\\': buffer_ += "\\\\"; break;
      case '\n': buffer_ += "\\n"; break;
      case '\r': buffer_ += "\\r"; break;
      case '\t': buffer_ += "\\t"; break;
      default: buffer_ += c;
    }
  }
  return *this;
}

CopyIn& CopyIn::boolean(bool value) {
  separate();
  buffer_ += value ? 't' : 'f';
  return *this;
}

CopyIn& CopyIn::optional_text(const std::optional<std::string>& value) {
  if (value) return text(*value);
  separate();
  buffer_ += "\\N";
  return *this;
}

CopyIn& CopyIn::optional_int64(std::optional<std::int64_t> value) {
  if (value) return int64(*value);
  separate();
  buffer_ += "\\N";
  return *this;
}

void CopyIn::end_row() {
  buffer_ += '\n';
  row_started_ = false;
  if (buffer_.size() >= kCopyChunk) send();
}

void CopyIn::send() {
  if (buffer_.empty()) return;
  if (libpq().PQputCopyData(connection_.get(), buffer_.data(), static_cast<int>(buffer_.size())) !=
      1) {
    connection_.fail(nullptr);
  }
  buffer_.clear();
}

void CopyIn::finish() {
  send();
  finished_ = true;
  if (libpq().PQputCopyEnd(connection_.get(), nullptr) != 1) connection_.fail(nullptr);
  std::optional<Result> failure;
  while (PGresult* raw = libpq().PQgetResult(connection_.get())) {
    Result result(raw);
    if (libpq().PQresultStatus(raw) != PGRES_COMMAND_OK && !failure)
      failure.emplace(std::move(result));
  }
  if (failure) connection_.fail(failure->get());
}

}  // namespace host::postgres
