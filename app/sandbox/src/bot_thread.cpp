#include "bot_thread.hpp"

#include <exception>
#include <utility>

#include "app/commands.hpp"

namespace app::sandbox {

BotThread::BotThread(Settings settings)
    : exit_code_(kExitFailure),
      thread_([this, settings = std::move(settings)](std::stop_token stop) {
        run(settings, std::move(stop));
      }) {}

void BotThread::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void BotThread::run(const Settings& settings, std::stop_token stop) {
  try {
    RunOptions options;
    options.stop = std::move(stop);
    exit_code_ = run_bot(settings, options);
  } catch (const std::exception& error) {
    failure_ = error.what();
    exit_code_ = kExitFailure;
  } catch (...) {
    // Nothing may leave a thread's function; whatever this was, the bot is gone.
    failure_ = "the bot ended on an exception of unknown type";
    exit_code_ = kExitFailure;
  }
  finished_.store(true);
}

}  // namespace app::sandbox
