#include "host/open_database.hpp"

#include "host/database_errors.hpp"
#include "host/database_url.hpp"
#include "postgres_database.hpp"
#include "sqlite_database.hpp"

namespace host {

std::shared_ptr<Database> open_database(std::string_view url, const DatabaseOptions& options) {
  const DatabaseUrl parsed = DatabaseUrl::parse(url);
  switch (parsed.engine) {
    case DatabaseUrl::Engine::sqlite:
      return SqliteDatabase::open(parsed.target, options.transactions);
    case DatabaseUrl::Engine::postgresql:
      return PostgresDatabase::open(parsed.target, options.transactions);
  }
  throw DatabaseError("database: no engine for this URL");
}

std::shared_ptr<Database> open_database_for_reading(std::string_view url) {
  const DatabaseUrl parsed = DatabaseUrl::parse(url);
  if (parsed.engine == DatabaseUrl::Engine::sqlite && parsed.target != ":memory:") {
    return SqliteDatabase::open_read_only(parsed.target);
  }
  return open_database(url);
}

}  // namespace host
