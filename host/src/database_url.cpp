#include "host/database_url.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "host/database_errors.hpp"
#include "libpq_library.hpp"

namespace host {

DatabaseUrl DatabaseUrl::parse(std::string_view url) {
  constexpr std::string_view kSqlite = "sqlite:";
  if (url.starts_with(kSqlite)) {
    std::string_view path = url.substr(kSqlite.size());
    // sqlite:///var/lib/stars.db (the URL form with an empty host) names /var/lib/stars.db.
    if (path.starts_with("//")) path.remove_prefix(2);
    if (path.empty()) throw DatabaseError("names no file (sqlite:PATH)");
    return {.engine = Engine::sqlite, .target = std::string(path)};
  }
  if (url.starts_with("postgresql://") || url.starts_with("postgres://")) {
    const std::string text(url);
    char* error = nullptr;
    PQconninfoOption* options = postgres::libpq().PQconninfoParse(text.c_str(), &error);
    // libpq's reason may quote the part it could not read, which may be the password.
    postgres::libpq().PQfreemem(error);
    if (options == nullptr) {
      throw DatabaseError("is not a PostgreSQL URL that libpq can read "
                          "(postgresql://USER:PASSWORD@HOST:PORT/DATABASE?PARAMETER=VALUE)");
    }
    postgres::libpq().PQconninfoFree(options);
    return {.engine = Engine::postgresql, .target = text};
  }
  // The value is not repeated: a URL of another database may carry its password.
  throw DatabaseError("must have the form sqlite:PATH or postgresql://...");
}

std::string DatabaseUrl::url() const {
  return engine == Engine::sqlite ? "sqlite:" + target : target;
}

std::string DatabaseUrl::description() const {
  if (engine == Engine::sqlite) return fmt::format("'{}'", target);
  // Where it is, from what the URL names (libpq's defaults fill the rest), never the password.
  std::string database;
  std::string host;
  std::string port;
  char* error = nullptr;
  PQconninfoOption* options = postgres::libpq().PQconninfoParse(target.c_str(), &error);
  postgres::libpq().PQfreemem(error);
  if (options != nullptr) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      if (option->val == nullptr || *option->val == '\0') continue;
      const std::string_view keyword(option->keyword);
      if (keyword == "dbname") database = option->val;
      if (keyword == "host") host = option->val;
      if (keyword == "port") port = option->val;
    }
    postgres::libpq().PQconninfoFree(options);
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6, before a port
  std::string where =
      host.empty() ? "the local PostgreSQL server" : "the PostgreSQL server " + host;
  if (!port.empty()) where += ":" + port;
  return database.empty() ? fmt::format("on {}", where)
                          : fmt::format("'{}' on {}", database, where);
}

}  // namespace host
