#pragma once

// The database an operator command works on: one the bot has made. Opening a mistyped SQLite
// path would create an empty one and report every user and payment as missing; a database that
// cannot be opened is a setting that cannot be used, named as such. A command that only reads
// opens it read-only.

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "framework/errors.hpp"
#include "host/database.hpp"

namespace app {

enum class DatabaseAccess { read_write, read_only };

inline std::shared_ptr<host::Database> open_existing_database(
    const Settings& settings, DatabaseAccess access = DatabaseAccess::read_write) {
  const auto url = host::DatabaseUrl::parse(settings.database_url);
  if (url.engine == host::DatabaseUrl::Engine::sqlite && url.target != ":memory:" &&
      !std::filesystem::exists(url.target)) {
    throw SettingsError(
        fmt::format("DATABASE_URL: the database {} does not exist", url.description()));
  }
  try {
    return access == DatabaseAccess::read_only
               ? host::open_database_for_reading(settings.database_url)
               : host::open_database(settings.database_url);
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("DATABASE_URL: the database {} cannot be opened: {}",
                                    url.description(), error.what()));
  }
}

}  // namespace app
