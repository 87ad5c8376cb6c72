#include "bot_answer.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"

#include <poll.h>

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>

namespace app::sandbox {

namespace {

constexpr std::chrono::milliseconds kLookEvery{20};

}  // namespace

BotAnswer::BotAnswer(const emulator::Emulator& emulator, const Settings& settings)
    : emulator_(emulator), database_(host::open_database_for_reading(settings.database_url)),
      inbox_(database_->inbox()) {}

bool BotAnswer::answered() {
  if (emulator_.has_unconfirmed_updates()) return false;
  std::optional<framework::InboxCounts> counts;
  std::exception_ptr failure;
  boost::asio::co_spawn(context_, inbox_->counts(),
                        [&](std::exception_ptr error, framework::InboxCounts value) {
                          failure = error;
                          if (!error) counts = value;
                        });
  context_.restart();
  context_.run();
  if (failure) std::rethrow_exception(failure);
  return counts->pending == 0;
}

BotAnswer::Outcome BotAnswer::wait(std::chrono::milliseconds timeout, int interrupt_descriptor) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (answered()) return Outcome::answered;
    if (std::chrono::steady_clock::now() >= deadline) return Outcome::timed_out;
    pollfd interrupt{.fd = interrupt_descriptor, .events = POLLIN, .revents = 0};
    if (::poll(&interrupt, 1, static_cast<int>(kLookEvery.count())) > 0)
      return Outcome::interrupted;
  }
}

}  // namespace app::sandbox
