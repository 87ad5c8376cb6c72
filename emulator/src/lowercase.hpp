#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace emulator::detail {

// Method names are matched without regard to case, as Telegram does.
inline std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace emulator::detail
