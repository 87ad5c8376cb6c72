#pragma once

// The whole life of a bot on its event loop, so that a bot is its handlers and one call:
// ask Telegram who the bot is, run what a stop or a crash left pending, receive until SIGINT or
// SIGTERM, then stop receiving and let the handlers in flight finish.

#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "framework/dispatcher.hpp"
#include "framework/inbox.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/pipeline/update_source.hpp"
#include "framework/transport/api_client.hpp"
#include "framework/types.hpp"

namespace framework {

struct RunOptions {
  // Chats at once, the drain's grace, the retries of an update whose storage failed.
  pipeline::RunnerConfig runner;
  // The journal of received updates. None: one in memory, so that what was received but not
  // handled is lost when the process ends; a database's inbox keeps it for the next start.
  std::shared_ptr<Inbox> inbox;
  // Awaited once the bot is known and before any update is handled: work a previous run left
  // (notices to send), the command menu. An error it throws stops the bot.
  std::function<boost::asio::awaitable<void>(const types::User& me)> on_start;
  // A stop asked for from another thread, as SIGINT or SIGTERM asks for one.
  std::stop_token stop;
};

namespace pipeline {

// Makes the source of updates for the runner that stores them.
using UpdateSourceFactory = std::function<std::unique_ptr<UpdateSource>(Runner& runner)>;

// Runs the bot on the event loop of `bot` (an io_context's: the client must be built on
// io_context::get_executor()) until SIGINT, SIGTERM or options.stop, with the updates from the
// source, each handed to `dispatcher`. Returns once the source has stopped and the handlers in
// flight have finished (or were cancelled after the runner's grace, left pending). Throws what
// stopped it otherwise: framework::Error from Dispatcher::check_handlers() before anything is
// sent, framework::TelegramError for a refused token (401), the source's or on_start's error.
void run_bot(transport::BotApiClient& bot, Dispatcher& dispatcher,
             const UpdateSourceFactory& make_source, RunOptions options = {});

}  // namespace pipeline
}  // namespace framework
