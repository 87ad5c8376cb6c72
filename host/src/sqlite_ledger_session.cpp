#include "sqlite_ledger_session.hpp"

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace host::sqlite {

std::vector<ledger::Row> LedgerSession::run(ledger::Statement statement,
                                            const std::vector<ledger::Value>& parameters) {
  Statement prepared = connection_.prepare(statement_text(statement));
  for (std::size_t index = 0; index < parameters.size(); ++index) {
    const int position = static_cast<int>(index) + 1;
    std::visit(
        [&](const auto& value) {
          using Type = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<Type, std::monostate>)
            prepared.bind_null(position);
          else if constexpr (std::is_same_v<Type, std::int64_t>)
            prepared.bind_int64(position, value);
          else
            prepared.bind_text(position, value);
        },
        parameters[index]);
  }
  std::vector<ledger::Row> rows;
  while (prepared.next_row()) {
    std::vector<ledger::Value> columns;
    const int count = prepared.column_count();
    columns.reserve(static_cast<std::size_t>(count));
    for (int column = 0; column < count; ++column) {
      switch (prepared.column_type_at(column)) {
        case SQLITE_NULL: columns.emplace_back(); break;
        case SQLITE_INTEGER: columns.emplace_back(prepared.int64_at(column)); break;
        default: columns.emplace_back(prepared.text_at(column)); break;
      }
    }
    rows.emplace_back(std::move(columns));
  }
  return rows;
}

}  // namespace host::sqlite
