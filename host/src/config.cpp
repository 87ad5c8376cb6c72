#include "host/config.hpp"

#include <cmath>

namespace host {

Rate Rate::whole(std::int64_t value) {
  // Prices are divided by the rate; zero would make every price infinite.
  if (value == 0) throw ConfigError("RUB_TO_XTR must not be zero");
  return Rate(value);
}

Rate Rate::fractional(double value) {
  if (!std::isfinite(value)) throw ConfigError("RUB_TO_XTR must be a finite number");
  if (value == 0.0) throw ConfigError("RUB_TO_XTR must not be zero");
  return Rate(value);
}

}  // namespace host
