#pragma once

// The database an operator command reads: one the bot has made. Opening a mistyped SQLite path
// would create an empty one and report every user and payment as missing.

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "app/settings.hpp"
#include "framework/errors.hpp"
#include "host/database.hpp"

namespace app {

inline std::shared_ptr<host::Database> open_existing_database(const Settings& settings) {
  const auto url = host::DatabaseUrl::parse(settings.database_url);
  if (url.engine == host::DatabaseUrl::Engine::sqlite && url.target != ":memory:" &&
      !std::filesystem::exists(url.target)) {
    throw framework::Error(
        fmt::format("the database {} (DATABASE_URL) does not exist", url.description()));
  }
  return host::open_database(settings.database_url);
}

}  // namespace app
