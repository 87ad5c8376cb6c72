#pragma once

// The database engines the host's storage tests run on, each test on a fresh database of its
// own: a file in a temporary folder for SQLite, a database of its own on the test server for
// PostgreSQL (test_support::ScratchPostgres). raw() reaches the same database behind the
// host's back, with SQL both engines read alike.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host/database.hpp"
#include "host/open_database.hpp"
#include "raw_connection.hpp"
#include "support/scratch_postgres.hpp"
#include "temp_directory.hpp"

namespace host::testing {

enum class Engine { sqlite, postgresql };

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::sqlite ? "Sqlite" : "Postgres";
}

// A fresh, empty database of one engine.
class EngineDatabase {
public:
  explicit EngineDatabase(Engine engine) : engine_(engine) {
    if (engine == Engine::postgresql) postgres_.emplace();
  }

  [[nodiscard]] Engine engine() const noexcept { return engine_; }
  [[nodiscard]] std::string url() const {
    return postgres_ ? postgres_->url() : "sqlite:" + path().string();
  }
  [[nodiscard]] std::filesystem::path path() const { return directory_.path() / "bot.db"; }

  // A Database of the host on it; each call opens another, as another process or replica would.
  [[nodiscard]] std::shared_ptr<host::Database> open() const { return host::open_database(url()); }

  // The first column of the first row of `sql`, as text ("" for none or NULL).
  std::string scalar(const std::string& sql) {
    if (!postgres_) return RawConnection(path()).scalar(sql.c_str());
    const auto rows = postgres_->query(sql);
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
  }
  void execute(const std::string& sql) {
    if (postgres_) {
      (void)postgres_->query(sql);
      return;
    }
    RawConnection(path(), RawConnection::Mode::read_write).execute(sql.c_str());
  }

private:
  Engine engine_;
  TempDirectory directory_;
  std::optional<test_support::ScratchPostgres> postgres_;
};

// A test on each engine, with the database open as `database`.
class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    storage.emplace(GetParam());
    database = storage->open();
  }
  void TearDown() override { database.reset(); }

  // Closes the database and opens it again, as a restart would.
  void reopen() {
    database.reset();
    database = storage->open();
  }

  std::optional<EngineDatabase> storage;
  std::shared_ptr<host::Database> database;
};

}  // namespace host::testing
