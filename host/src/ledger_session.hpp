#pragma once

// What the ledger's decisions (ledger_*.hpp) need of a storage engine: one transaction in which
// they run the ledger's statements by name, with positional parameters, and read the rows.
// Each engine gives the text of each statement in its own SQL, and commits or rolls back in its
// own way: a decision that returns without commit() leaves nothing behind. Internal to the host
// library; called on the engine's own thread, so nothing here is asynchronous.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace host::ledger {

// A parameter or a column: NULL, an integer (booleans too) or a text. An engine that reads every
// column as text (PostgreSQL's text format) gives texts; Row reads them as the decision asks.
using Value = std::variant<std::monostate, std::int64_t, std::string>;

inline Value optional_value(const std::optional<std::int64_t>& value) {
  return value ? Value(*value) : Value();
}

class Row {
public:
  explicit Row(std::vector<Value> columns) : columns_(std::move(columns)) {}

  [[nodiscard]] std::int64_t int64_at(std::size_t column) const;
  [[nodiscard]] bool bool_at(std::size_t column) const;
  [[nodiscard]] std::string text_at(std::size_t column) const;
  [[nodiscard]] std::optional<std::string> optional_text_at(std::size_t column) const;

private:
  std::vector<Value> columns_;
};

// The statements the decisions run. Each engine's text for one takes the parameters and gives
// the columns its comment names, in that order.
enum class Statement {
  // ($1 charge id) -> credited, refused, refunded: how far the payment has got.
  charge_flags,
  // ($1 tg_id, $2 charge id, $3 stars paid or NULL) a payment recorded for a charge the ledger
  // lacks, never to be credited; nothing when the charge is recorded already.
  record_unknown_charge,
  // ($1 charge id) -> tg_id, amount_minor, credited, refunded_at; the row held against another
  // refund of the same payment until the transaction ends, where the engine can.
  payment_for_refund,
  // ($1 tg_id) -> balance_minor; held for the check and the change after it, where the engine can.
  balance_for_change,
  // ($1 charge id) -> refunded_at, now.
  mark_refunded,
  // ($1 tg_id, $2 amount_minor) added to the balance, which is made when the user has none.
  add_to_balance,
};

// A session that only reads runs each statement on its own and has nothing to commit; one that
// writes runs them all in one transaction.
enum class Access { read, write };

class Session {
public:
  virtual ~Session() = default;
  virtual std::vector<Row> run(Statement statement, const std::vector<Value>& parameters) = 0;
  virtual void commit() = 0;
};

}  // namespace host::ledger
