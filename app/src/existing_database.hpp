#pragma once

// The database an operator command works on: one the bot has made. Opening a mistyped SQLite
// path would create an empty one and report every user and payment as missing; a database that
// cannot be opened is a setting that cannot be used, named as such. A command that only reads
// opens it read-only, so that a read-only file serves it and nothing is written on its way.

#include <memory>

#include "app/settings.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

enum class DatabaseAccess { read_write, read_only };

// Throws SettingsError naming DATABASE_URL when the database is missing or cannot be opened;
// after `stars-bot sandbox`, the message says how to read the sandbox's database instead.
std::shared_ptr<host::Database> open_existing_database(
    const Settings& settings, DatabaseAccess access = DatabaseAccess::read_write);

}  // namespace app
