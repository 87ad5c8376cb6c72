#pragma once

// Opening the database a DATABASE_URL names, on the engine it names.

#include <memory>
#include <string_view>

#include "host/transaction_observer.hpp"

namespace host {

class Database;

struct DatabaseOptions {
  std::shared_ptr<TransactionObserver> transactions;
};

// Opens (creating or upgrading the schema if needed) the database the URL names.
std::shared_ptr<Database> open_database(std::string_view url, const DatabaseOptions& options = {});
// Opens the database the URL names for reading it only. A SQLite file is opened read-only: it
// may be a read-only file, nothing is made, upgraded or written, and a file whose schema is not
// this program's version is refused (DatabaseError) rather than read wrongly. A PostgreSQL
// database is opened as open_database opens it.
std::shared_ptr<Database> open_database_for_reading(std::string_view url);

}  // namespace host
