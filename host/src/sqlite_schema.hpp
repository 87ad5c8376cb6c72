#pragma once

// The SQLite database's schema and how a file of an older version is brought up to date.

#include "sqlite_connection.hpp"

namespace host::sqlite {

// The version this program writes; schema_version holds the version of a file.
inline constexpr int kSchemaVersion = 4;

// Brings the database to kSchemaVersion: a new file gets every table, an older one the
// migrations after its version, in order, in one transaction. A file made before versions were
// kept (its tables exist, schema_version does not) is version 1. A file already at the current
// version is not written to, so that one the process may only read still opens. DatabaseError
// for a file of a newer version than this program knows.
void migrate(Connection& connection);

// For a file opened read-only, where nothing may be brought up to date: DatabaseError unless the
// file holds the bot's tables at kSchemaVersion, since a file of an older version would be read
// wrongly, and one of a newer version is not known.
void check_readable(Connection& connection);

}  // namespace host::sqlite
