#include "chat_text.hpp"

#include <fmt/format.h>

namespace app::sandbox {

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string stars(std::int64_t amount, std::string_view currency) {
  if (currency == "XTR") return fmt::format("{} ⭐", amount);
  return fmt::format("{} {}", amount, currency);
}

std::string star_price(const host::Rate& rate) {
  if (rate.is_whole()) return fmt::format("{} ₽", rate.whole_value());
  return fmt::format("{} ₽", rate.fractional_value());
}

}  // namespace app::sandbox
