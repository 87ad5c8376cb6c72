#pragma once

// A fresh PostgreSQL database for one test, on the server STARS_TEST_POSTGRES_URL names, dropped
// when the object goes: tests that run side by side never see each other's rows.

#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/test_servers.hpp"

namespace test_support {

class ScratchPostgres {
public:
  ScratchPostgres() : ScratchPostgres(server_url()) {}
  // On the server this URL names, for a program that is told which one.
  explicit ScratchPostgres(std::string server) : server_url_(std::move(server)) {
    std::random_device random;
    name_ = "stars_test_" + std::to_string(random()) + "_" + std::to_string(++counter());
    execute(server_url_, "CREATE DATABASE " + name_);
    url_ = with_database(server_url_, name_);
  }
  ~ScratchPostgres() {
    try {
      execute(server_url_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
      // The server went first; its folder is removed with it.
    }
  }
  ScratchPostgres(const ScratchPostgres&) = delete;
  ScratchPostgres& operator=(const ScratchPostgres&) = delete;

  [[nodiscard]] const std::string& url() const noexcept { return url_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // The rows of a query in this database, each value as text ("" for NULL).
  [[nodiscard]] std::vector<std::vector<std::string>> query(const std::string& sql) const {
    return execute(url_, sql);
  }

  // The URL of the test server; fails the test (throws) with how to start one when unset.
  static std::string server_url() {
    return stars::testing::required_test_server_url("STARS_TEST_POSTGRES_URL");
  }

private:
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }

  // "postgresql://user@host:port/db?x" with its database replaced.
  static std::string with_database(const std::string& url, const std::string& database) {
    const auto scheme_end = url.find("://");
    const auto path = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    const auto query = url.find('?');
    std::string base = url.substr(0, path == std::string::npos ? query : path);
    return base + "/" + database + (query == std::string::npos ? "" : url.substr(query));
  }

  static std::vector<std::vector<std::string>> execute(const std::string& url,
                                                       const std::string& sql) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(url.c_str()), &PQfinish);
    if (PQstatus(connection.get()) != CONNECTION_OK) {
      throw std::runtime_error("cannot connect to the test PostgreSQL server: " +
                               std::string(PQerrorMessage(connection.get())));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                         &PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + PQerrorMessage(connection.get()));
    }
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      auto& values = rows.emplace_back();
      for (int column = 0; column < PQnfields(result.get()); ++column) {
        values.emplace_back(PQgetvalue(result.get(), row, column));
      }
    }
    return rows;
  }

  std::string server_url_;
  std::string name_;
  std::string url_;
};

}  // namespace test_support
