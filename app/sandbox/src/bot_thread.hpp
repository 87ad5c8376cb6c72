#pragma once

// The bot, as `stars-bot run` serves it, on a thread of its own inside the sandbox.

#include <atomic>
#include <string>
#include <stop_token>
#include <thread>

#include "app/settings.hpp"

namespace app::sandbox {

// run_bot on a thread of its own, stopped through its stop handle (RunOptions::stop), as
// SIGTERM stops the program. A signal to the process still reaches it too: Ctrl-C stops the
// bot, and the sandbox sees it finished.
class BotThread {
public:
  explicit BotThread(Settings settings);
  ~BotThread() { stop(); }
  BotThread(const BotThread&) = delete;
  BotThread& operator=(const BotThread&) = delete;

  [[nodiscard]] bool finished() const { return finished_.load(); }

  // Asks the bot to stop and waits until it has.
  void stop();

  // Valid once finished.
  [[nodiscard]] int exit_code() const { return exit_code_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

private:
  void run(const Settings& settings, std::stop_token stop);

  std::atomic<bool> finished_{false};
  int exit_code_;
  std::string failure_;
  std::jthread thread_;  // last: it starts at once and uses the members above
};

}  // namespace app::sandbox
