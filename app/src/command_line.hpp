#pragma once

// What several subcommands take from the command line alike.

#include <charconv>
#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/payments_export.hpp"
#include "app/settings.hpp"

namespace app {

// A Telegram id as typed: CLI11 would clamp a number beyond 64 bits to the largest one and look
// up another user than the one named.
inline CLI::Validator telegram_id() {
  return {[](std::string& text) -> std::string {
            std::int64_t value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size()) return {};
            return "'" + text +
                   "' is not a Telegram id: a whole number from -9223372036854775808 "
                   "to 9223372036854775807";
          },
          "TG_ID"};
}

// --since and --until, as typed; range() checks them once the command line is read.
struct DayRangeOptions {
  std::string since;
  std::string until;

  void add_to(CLI::App& command) {
    command.add_option("--since", since, "From this day on, YYYY-MM-DD in UTC, the day included");
    command.add_option("--until", until, "Until this day, YYYY-MM-DD in UTC, the day excluded");
  }

  [[nodiscard]] bool given() const { return !since.empty() || !until.empty(); }

  [[nodiscard]] PaymentsRange range() const {
    PaymentsRange range;
    if (!since.empty()) range.since = parse_day(since, "--since");
    if (!until.empty()) range.until = parse_day(until, "--until");
    // YYYY-MM-DD compares as the days do. An empty range would print as "no payments".
    if (range.since && range.until && *range.since >= *range.until) {
      throw SettingsError(fmt::format(
          "--since: {} is not before --until {}, whose day is left out: no day is in the range",
          *range.since, *range.until));
    }
    return range;
  }
};

}  // namespace app
