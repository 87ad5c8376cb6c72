#include "ledger_session.hpp"

#include <charconv>
#include <string_view>

#include "host/database_errors.hpp"

namespace host::ledger {

std::int64_t Row::int64_at(std::size_t column) const {
  const Value& value = columns_.at(column);
  if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
  if (const auto* text = std::get_if<std::string>(&value)) {
    std::int64_t number = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
    if (error == std::errc() && end == text->data() + text->size()) return number;
  }
  throw DatabaseError("the ledger read a column that is not a whole number");
}

bool Row::bool_at(std::size_t column) const {
  const Value& value = columns_.at(column);
  if (const auto* text = std::get_if<std::string>(&value)) return *text == "t" || *text == "true";
  return int64_at(column) != 0;
}

std::string Row::text_at(std::size_t column) const {
  std::optional<std::string> text = optional_text_at(column);
  if (!text) throw DatabaseError("the ledger read NULL where a text must be");
  return std::move(*text);
}

std::optional<std::string> Row::optional_text_at(std::size_t column) const {
  const Value& value = columns_.at(column);
  if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::to_string(std::get<std::int64_t>(value));
}

}  // namespace host::ledger
