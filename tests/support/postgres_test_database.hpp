#pragma once

// A database of its own on the test PostgreSQL server for one test: created with a random name
// from STARS_TEST_POSTGRES_URL, so that tests run side by side, and dropped at the end. Without
// the variable it throws, saying how to start a server: a test that needs one never passes
// without it.

#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

namespace stars::testing {

// The test server's URL.
inline std::string postgres_server_url() {
  const char* url = std::getenv("STARS_TEST_POSTGRES_URL");
  if (url == nullptr || *url == '\0') {
    throw std::runtime_error(
        "STARS_TEST_POSTGRES_URL is not set: this test needs a PostgreSQL server. Start throw-away "
        "servers with eval \"$(bash scripts/servers.sh start)\", or run the tests with "
        "scripts/test.sh, which does");
  }
  return url;
}

// A raw libpq connection, for what a test does behind the bot's back.
class PostgresSession {
public:
  explicit PostgresSession(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    if (PQstatus(connection_.get()) != CONNECTION_OK) {
      throw std::runtime_error(fmt::format("cannot connect to the test server: {}",
                                           PQerrorMessage(connection_.get())));
    }
  }

  // Runs SQL; throws on failure.
  void execute(const std::string& sql) { (void)run(sql); }

  // The first column of the first row, as text ("" when there is no row or it is NULL).
  std::string scalar(const std::string& sql) {
    const auto result = run(sql);
    if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0) != 0) return {};
    return PQgetvalue(result.get(), 0, 0);
  }

private:
  struct Closer {
    void operator()(PGconn* connection) const noexcept { PQfinish(connection); }
  };
  struct Clearer {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
  };

  std::unique_ptr<PGresult, Clearer> run(const std::string& sql) {
    std::unique_ptr<PGresult, Clearer> result(PQexec(connection_.get(), sql.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(
          fmt::format("{}: {}", sql, PQerrorMessage(connection_.get())));
    }
    return result;
  }

  std::unique_ptr<PGconn, Closer> connection_;
};

class PostgresTestDatabase {
public:
  PostgresTestDatabase() : server_url_(postgres_server_url()) {
    std::random_device random;
    name_ = fmt::format("stars_test_{:08x}{:08x}", random(), random());
    boost::urls::url url = boost::urls::parse_uri(server_url_).value();
    url.set_path("/" + name_);
    url_ = std::string(url.buffer());
    PostgresSession(server_url_).execute("CREATE DATABASE " + name_);
  }
  ~PostgresTestDatabase() {
    session_.reset();
    try {
      // FORCE: a connection a failed test left open does not keep the database.
      PostgresSession(server_url_).execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // A server that went away takes its databases with it.
    }
  }
  PostgresTestDatabase(const PostgresTestDatabase&) = delete;
  PostgresTestDatabase& operator=(const PostgresTestDatabase&) = delete;

  // "postgresql://.../stars_test_..."
  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // A connection of the test's own to the database.
  PostgresSession& session() {
    if (!session_) session_ = std::make_unique<PostgresSession>(url_);
    return *session_;
  }

private:
  std::string server_url_;
  std::string name_;
  std::string url_;
  std::unique_ptr<PostgresSession> session_;
};

}  // namespace stars::testing
