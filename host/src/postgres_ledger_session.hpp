#pragma once

// The ledger's decisions on a PostgreSQL connection: one transaction, the statements' texts
// given by statement_text, every column read in libpq's text format. Internal to the host library.

#include <optional>
#include <vector>

#include "ledger_session.hpp"
#include "postgres_connection.hpp"

namespace host::postgres {

// The PostgreSQL text of each of the ledger's statements (postgres_ledger.cpp).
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
  std::optional<Transaction> transaction_;
};

}  // namespace host::postgres
