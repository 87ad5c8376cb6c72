#pragma once

// When the bot has answered: what a replayed session waits for before its next line.

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "emulator/emulator.hpp"
#include "framework/inbox.hpp"

namespace host {
class Database;
}  // namespace host

namespace app::sandbox {

// The bot has answered once it has handled every update it was sent: none waits in the emulator
// to be fetched and confirmed, and none is pending in the bot's inbox (the bot confirms an update
// only once it is stored there, and marks it done once handled). Exact, where waiting for the
// chat to fall quiet would guess: a bot may take a while before it answers, or answer in steps.
class BotAnswer {
public:
  // The database the bot runs on, which it has made by the time it polls.
  BotAnswer(const emulator::Emulator& emulator, const Settings& settings);

  enum class Outcome { answered, timed_out, interrupted };

  // Looks every few milliseconds until the bot has answered, `timeout` has passed, or
  // `interrupt_descriptor` (the stop signals') is readable.
  Outcome wait(std::chrono::milliseconds timeout, int interrupt_descriptor);

private:
  [[nodiscard]] bool answered();

  const emulator::Emulator& emulator_;
  std::shared_ptr<host::Database> database_;
  std::shared_ptr<framework::Inbox> inbox_;
  boost::asio::io_context context_;  // runs the inbox's look, one at a time
};

}  // namespace app::sandbox
