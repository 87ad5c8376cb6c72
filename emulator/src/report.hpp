#pragma once

#include <exception>
#include <iostream>

namespace emulator::detail {

// The completion handler of the emulator's own coroutines: a failure that escapes one is a bug
// of the emulator, so it is written out rather than lost.
inline void report_failure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    std::cerr << "bot-api-emulator: internal error: " << error.what() << '\n';
  } catch (...) {
    std::cerr << "bot-api-emulator: internal error of unknown type\n";
  }
}

}  // namespace emulator::detail
