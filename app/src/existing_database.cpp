#include "existing_database.hpp"

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "framework/errors.hpp"
#include "host/database.hpp"
#include "host/database_url.hpp"
#include "host/open_database.hpp"

namespace app {
namespace {

// After `stars-bot sandbox`, its database is the one in the working folder (the sandbox's
// default file): say how to read it.
std::string sandbox_hint(const host::DatabaseUrl& url) {
  constexpr const char* kSandboxFile = "sandbox.db";
  if (url.target == kSandboxFile || !std::filesystem::exists(kSandboxFile)) return {};
  return fmt::format("; the sandbox's database is here: DATABASE_URL=sqlite:{} reads it",
                     kSandboxFile);
}

}  // namespace

std::shared_ptr<host::Database> open_existing_database(const Settings& settings,
                                                       DatabaseAccess access) {
  const auto url = host::DatabaseUrl::parse(settings.database_url);
  if (url.engine == host::DatabaseUrl::Engine::sqlite && url.target != ":memory:" &&
      !std::filesystem::exists(url.target)) {
    throw SettingsError(fmt::format("DATABASE_URL: the database {} does not exist{}",
                                    url.description(), sandbox_hint(url)));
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
