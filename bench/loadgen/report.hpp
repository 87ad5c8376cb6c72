#pragma once

// The figures of a load run and how they are printed.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace loadgen {

// The value below which `fraction` of the samples lie (nearest rank); nothing without samples.
std::optional<double> percentile(std::vector<double> samples, double fraction);

// Printed as two aligned columns, the values right-aligned.
struct ReportRow {
  std::string name;
  std::string value;
};
void print_table(std::ostream& out, const std::vector<ReportRow>& rows);

// "12.3 ms"; "-" without a value.
std::string format_milliseconds(std::optional<double> milliseconds);

// A balance as `stars-bot balance` prints it ("1234.50"), in hundredths; nothing for other text.
std::optional<std::int64_t> parse_balance_minor(std::string_view text);
// Hundredths written as "1234.50".
std::string format_minor(std::int64_t minor);

}  // namespace loadgen
