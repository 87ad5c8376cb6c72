#pragma once

// Ctrl-C and SIGTERM, taken by the sandbox itself rather than by the bot inside it.

#include <optional>

#include <signal.h>

namespace app::sandbox {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts from then on
// (the emulator's, the bot's), and reads them from a descriptor instead. The sandbox then says
// that it stops the bot before it does so, through the bot's stop handle, in that order.
// Construct it before any other thread starts.
class StopSignals {
public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Readable once a signal is pending; for poll().
  [[nodiscard]] int descriptor() const noexcept { return descriptor_; }
  // The pending signal's number, taken; none when there is none.
  std::optional<int> take();
  // Waits up to `milliseconds` for a signal and takes it.
  std::optional<int> wait(int milliseconds);

private:
  sigset_t blocked_{};
  sigset_t previous_{};
  int descriptor_ = -1;
};

}  // namespace app::sandbox
