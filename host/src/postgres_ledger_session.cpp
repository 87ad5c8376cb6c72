#include "postgres_ledger_session.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace host::postgres {

std::vector<ledger::Row> LedgerSession::run(ledger::Statement statement,
                                            const std::vector<ledger::Value>& parameters) {
  Params params;
  for (const ledger::Value& parameter : parameters) {
    std::visit(
        [&](const auto& value) {
          using Type = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Type, std::monostate>)
            params.null();
          else if constexpr (std::is_same_v<Type, std::int64_t>)
            params.int64(value);
          else
            params.text(value);
        },
        parameter);
  }
  const Result result = connection_.query(statement_text(statement), params);
  std::vector<ledger::Row> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  const int columns = libpq().PQnfields(result.get());
  for (int row = 0; row < result.rows(); ++row) {
    std::vector<ledger::Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int column = 0; column < columns; ++column) {
      if (result.is_null(row, column))
        values.emplace_back();
      else
        values.emplace_back(result.string_at(row, column));
    }
    rows.emplace_back(std::move(values));
  }
  return rows;
}

}  // namespace host::postgres
