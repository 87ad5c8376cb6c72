#include "host/money.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "framework/errors.hpp"

namespace host {

std::int64_t to_minor_units(double amount) {
  if (!std::isfinite(amount)) {
    throw framework::ValueError(fmt::format("the amount {} is not a finite number", amount));
  }
  const double scaled = amount * 100.0;
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  if (!(scaled > -kInt64Bound && scaled < kInt64Bound)) {
    throw framework::ValueError(fmt::format("the amount {} is too large to be stored", amount));
  }
  return std::llround(scaled);
}

std::string format_minor_units(std::int64_t amount_minor) {
  const bool negative = amount_minor < 0;
  // Unsigned negation, so that the smallest int64 has a magnitude too.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(amount_minor)
                                           : static_cast<std::uint64_t>(amount_minor);
  return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

}  // namespace host
