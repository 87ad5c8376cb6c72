#pragma once

// The ledger's decisions on a SQLite connection: one write transaction (a savepoint inside the
// worker's group), the statements' texts given by statement_text. Internal to the host library.

#include <vector>

#include "ledger_session.hpp"
#include "sqlite_connection.hpp"

namespace host::sqlite {

// The SQLite text of each of the ledger's statements (sqlite_ledger.cpp).
const char* statement_text(ledger::Statement statement);

class LedgerSession final : public ledger::Session {
public:
  explicit LedgerSession(Connection& connection)
      : connection_(connection), transaction_(connection) {}

  std::vector<ledger::Row> run(ledger::Statement statement,
                               const std::vector<ledger::Value>& parameters) override;
  void commit() override { transaction_.commit(); }

private:
  Connection& connection_;
  WriteTransaction transaction_;
};

}  // namespace host::sqlite
