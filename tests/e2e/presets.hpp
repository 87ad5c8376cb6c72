#pragma once

// The host's preset amounts as the tests press them: the callback data of each button and the
// amount it credits, in hundredths.

#include <cstdint>

namespace e2e {

struct Preset {
  const char* data;
  std::int64_t amount_minor;
};

inline constexpr Preset kPresets[] = {{"stars_amount|100", 10000},   {"stars_amount|300", 30000},
                                      {"stars_amount|500", 50000},   {"stars_amount|1000", 100000},
                                      {"stars_amount|2000", 200000}, {"stars_amount|5000", 500000}};

}  // namespace e2e
