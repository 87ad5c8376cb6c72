#pragma once

// The wait before trying again after a run of failures: the first wait, doubled after each
// further failure up to a cap, and back to the first after a success.

#include <algorithm>
#include <chrono>

namespace framework::pipeline {

class Backoff {
public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds cap)
      : first_(first), cap_(std::max(first, cap)), next_(first) {}

  // The wait after this failure; the next one is longer.
  std::chrono::milliseconds next() {
    const auto wait = next_;
    next_ = std::min(next_ * 2, cap_);
    return wait;
  }
  // The wait that next() gives now.
  [[nodiscard]] std::chrono::milliseconds peek() const { return next_; }
  void reset() { next_ = first_; }

private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds cap_;
  std::chrono::milliseconds next_;
};

}  // namespace framework::pipeline
