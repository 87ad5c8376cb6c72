#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "framework/errors.hpp"

namespace host {

// A setting that cannot be used; the text names the setting.
class ConfigError : public framework::Error {
public:
  using framework::Error::Error;
};

// RUB_TO_XTR, the price of one Star in the currency of the balance. It keeps whether it was given
// as a whole or a fractional number: prices and texts are computed differently for each.
class Rate {
public:
  // Throw ConfigError for zero (and for a fractional value that is not finite).
  static Rate whole(std::int64_t value);
  static Rate fractional(double value);

  [[nodiscard]] bool is_whole() const noexcept {
    return std::holds_alternative<std::int64_t>(value_);
  }
  [[nodiscard]] std::int64_t whole_value() const { return std::get<std::int64_t>(value_); }
  [[nodiscard]] double fractional_value() const { return std::get<double>(value_); }
  [[nodiscard]] const std::variant<std::int64_t, double>& value() const noexcept { return value_; }

  // For tests of the arithmetic's own guard: a rate of zero that bypasses the check above.
  static Rate unchecked(std::variant<std::int64_t, double> value) { return Rate(value); }

  friend bool operator==(const Rate&, const Rate&) = default;

private:
  explicit Rate(std::variant<std::int64_t, double> value) : value_(value) {}
  std::variant<std::int64_t, double> value_;
};

// The link of the button that opens Telegram's own bot for buying Stars.
inline constexpr const char* kDefaultStarsBotUrl = "https://t.me/PremiumBot";

struct Config {
  Rate RUB_TO_XTR = Rate::whole(2);
  std::string STARS_BOT_URL = kDefaultStarsBotUrl;
};

}  // namespace host
