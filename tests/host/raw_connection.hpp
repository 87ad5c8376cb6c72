#pragma once

// A second, raw SQLite connection to a database file, so that the tests can see what the host's
// connection really stored and act behind its back (hold a lock, add a trigger).

#include <filesystem>
#include <stdexcept>
#include <string>

#include <sqlite3.h>

namespace host::testing {

class RawConnection {
public:
  enum class Mode { read_only, read_write, read_write_create };

  explicit RawConnection(const std::filesystem::path& path, Mode mode = Mode::read_only) {
    const int flags = mode == Mode::read_only    ? SQLITE_OPEN_READONLY
                      : mode == Mode::read_write ? SQLITE_OPEN_READWRITE
                                                 : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &connection_, flags, nullptr) != SQLITE_OK) {
      const std::string error = sqlite3_errmsg(connection_);
      sqlite3_close_v2(connection_);
      throw std::runtime_error(error);
    }
  }
  ~RawConnection() { sqlite3_close_v2(connection_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Runs SQL that returns no rows.
  void execute(const char* sql) {
    if (sqlite3_exec(connection_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(connection_));
    }
  }

  // The first column of the first row, as text ("" when there is no row or it is NULL).
  std::string scalar(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(connection_, sql, -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(connection_));
    }
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
      if (const auto* text = sqlite3_column_text(statement, 0)) {
        value = reinterpret_cast<const char*>(text);
      }
    }
    sqlite3_finalize(statement);
    return value;
  }

private:
  sqlite3* connection_ = nullptr;
};

}  // namespace host::testing
