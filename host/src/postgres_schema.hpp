#pragma once

// The PostgreSQL database's schema and how a database of an older version is brought up to date.

#include "postgres_connection.hpp"

namespace host::postgres {

// The version this program writes; schema_version holds the version of a database.
inline constexpr int kSchemaVersion = 4;

// The advisory locks the bot takes are of the two-int form, all under this class id (the first
// int), so that the single-bigint key space stays free for other uses.
inline constexpr int kAdvisoryLockClass = 0x53544152;  // "STAR"
// The second int: the migrations.
inline constexpr int kMigrationLock = 1;

// Brings the database to kSchemaVersion: a new database gets every table, an older one the
// migrations after its version, in order, in one transaction. Replicas that start together take
// turns under an advisory lock: the first migrates, the others then find it up to date. A
// database already at the current version is not written to. DatabaseError for a database of a
// newer version than this program knows.
void migrate(Connection& connection);

}  // namespace host::postgres
