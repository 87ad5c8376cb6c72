#pragma once

// What the database tells of its transactions' durations (for the metrics).

#include <chrono>

namespace host {

// Told how long each transaction on the database's own threads took (SQLite: a group of writes
// committed together, or a read that had to wait for the worker; PostgreSQL: one operation).
// Called on those threads: it must be quick, must not throw, and may be called from several
// threads at once.
class TransactionObserver {
public:
  virtual ~TransactionObserver() = default;
  virtual void transaction_ended(std::chrono::steady_clock::duration took) = 0;
};

}  // namespace host
