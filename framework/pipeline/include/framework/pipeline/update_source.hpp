#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace framework::pipeline {

// A way the updates arrive (long polling, a webhook), as run_bot drives it: checked and prepared
// once at start, then receiving until stopped. Its calls are made on the bot's event loop.
class UpdateSource {
public:
  virtual ~UpdateSource() = default;

  // Before anything is handled: throws when this process must not take the updates the way
  // Telegram delivers them now (polling while a webhook is set). Changes nothing. A stop
  // cancels it.
  virtual boost::asio::awaitable<void> check() { co_return; }
  // After the left-over updates are scheduled and before the first new one is taken: tells
  // Telegram where the updates go, when check() found that it must. A stop cancels it.
  virtual boost::asio::awaitable<void> prepare() { co_return; }
  // Receives until stop(), then returns.
  virtual boost::asio::awaitable<void> receive() = 0;
  // Asks receive() to end; called once, only while it runs.
  virtual void stop() = 0;
  // How the updates arrive, for the log line at start: "long polling".
  [[nodiscard]] virtual std::string description() const = 0;
};

}  // namespace framework::pipeline
