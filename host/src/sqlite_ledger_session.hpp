#pragma once

// The ledger's decisions on a SQLite connection: one write transaction (a savepoint inside the
// worker's group), the statements' texts given by statement_text. Internal to the host library.

#include <optional>
#include <vector>

#include "ledger_session.hpp"
#include "sqlite_connection.hpp"

namespace host::sqlite {

// The SQLite text of each of the ledger's statements (sqlite_ledger.cpp).
const char* statement_text(ledger::Statement statement);

class LedgerSession final : public ledger::Session {
public:
  LedgerSession(Connection& connection, ledger::Access access) : connection_(connection) {
    if (access == ledger::Access::write) transaction_.emplace(connection);
  }

  std::vector<ledger::Row> run(ledger::Statement statement,
                               const std::vector<ledger::Value>& parameters) override;
  void commit() override {
    if (transaction_) transaction_->commit();
  }

private:
  Connection& connection_;
  std::optional<WriteTransaction> transaction_;
};

}  // namespace host::sqlite
