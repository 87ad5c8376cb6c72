#pragma once

// DATABASE_URL read: which engine, and which file or server.

#include <string>
#include <string_view>

namespace host {

// The database a DATABASE_URL names.
struct DatabaseUrl {
  enum class Engine { sqlite, postgresql };

  // "sqlite:PATH" (also "sqlite:///absolute/path", and "sqlite::memory:" for a private database
  // in memory), or "postgresql://..." / "postgres://..." as libpq reads it. Throws DatabaseError
  // saying what is wrong without repeating the URL, which may carry a password.
  static DatabaseUrl parse(std::string_view url);

  Engine engine = Engine::sqlite;
  // The SQLite file, or the PostgreSQL URL as given (a secret: it may carry a password).
  std::string target = "stars.db";

  // The URL again, in the form parse() reads: "sqlite:PATH" or the PostgreSQL URL.
  [[nodiscard]] std::string url() const;
  // For messages, after "the database": "'PATH'" for a file, "'stars' on the PostgreSQL server
  // db.internal:5432" for PostgreSQL (what the URL names of the database, host and port); never
  // the URL, which may carry a password.
  [[nodiscard]] std::string description() const;
};

}  // namespace host
