/*
 * Computes percentiles, converts amounts between decimal text and whole hundredths, and prints
 * name and value rows as a table. The functions share no state. format_milliseconds takes the kind
 * of optional that percentile returns, and the formatters' strings fit the value column of
 * print_table.
 */
#include "report.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdio>

namespace loadgen {

namespace {

// Display width, counting each UTF-8 code point once (the names use "×" and "µ").
std::size_t display_width(const std::string& text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::optional<double> percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return std::nullopt;
  // Sorts the by-value parameter, so the caller's samples keep their order.
  std::ranges::sort(samples);
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(samples.size())));
  // Ranks count from 1: ten samples at 0.95 give ceil(9.5) = 10, the largest. The clamp lifts rank
  // 0, from a fraction of 0, to the smallest sample.
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void print_table(std::ostream& out, const std::vector<ReportRow>& rows) {
  std::size_t name_width = 0;
  std::size_t value_width = 0;
  for (const auto& row : rows) {
    name_width = std::max(name_width, display_width(row.name));
    value_width = std::max(value_width, display_width(row.value));
  }
  for (const auto& row : rows) {
    // Padding is built by hand because setw would count bytes, not code points. The widths are
    // maxima over the same rows, so these unsigned subtractions cannot wrap.
    out << "  " << row.name << std::string(name_width - display_width(row.name) + 2, ' ')
        << std::string(value_width - display_width(row.value), ' ') << row.value << '\n';
  }
}

std::string format_milliseconds(std::optional<double> milliseconds) {
  if (!milliseconds) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", *milliseconds);
  return text;
}

std::optional<std::int64_t> parse_balance_minor(std::string_view text) {
  const auto point = text.find('.');
  // Demands exactly two characters after the first point: in "1234.50" the size 7 minus the
  // point's index 4 is 3.
  if (point == std::string_view::npos || text.size() - point != 3) return std::nullopt;
  std::int64_t whole = 0;
  std::int64_t hundredths = 0;
  const auto whole_end = text.data() + point;
  if (std::from_chars(text.data(), whole_end, whole).ptr != whole_end) return std::nullopt;
  const auto fraction = text.substr(point + 1);
  // from_chars accepts a minus sign, so without the digit test "1.-5" would pass as a fraction.
  if (!std::isdigit(static_cast<unsigned char>(fraction[0])) ||
      std::from_chars(fraction.data(), fraction.data() + 2, hundredths).ptr !=
          fraction.data() + 2) {
    return std::nullopt;
  }
  // The sign comes from the text because "-0.50" has a whole part of 0, which cannot carry it; the
  // result is -50.
  return text.starts_with('-') ? whole * 100 - hundredths : whole * 100 + hundredths;
}

std::string format_minor(std::int64_t minor) {
  char text[32];
  // Splitting the magnitude keeps the sign out of both parts: -50 / 100 is 0 and would lose it,
  // whereas this prints "-0.50".
  const std::int64_t magnitude = minor < 0 ? -minor : minor;
  std::snprintf(text, sizeof text, "%s%lld.%02lld", minor < 0 ? "-" : "",
                static_cast<long long>(magnitude / 100), static_cast<long long>(magnitude % 100));
  return text;
}

}  // namespace loadgen
