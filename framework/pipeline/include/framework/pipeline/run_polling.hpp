#pragma once

// A bot in one call, by long polling:
//
//   framework::Dispatcher dispatcher(std::make_shared<framework::MemoryStorage>());
//   dispatcher.include_router(router);
//   framework::run_polling({.token = token}, dispatcher);
//
// Returns once SIGINT or SIGTERM has stopped it and the handlers in flight have finished.

#include "framework/dispatcher.hpp"
#include "framework/pipeline/polling.hpp"
#include "framework/pipeline/run_bot.hpp"
#include "framework/transport/api_client.hpp"

namespace framework {

struct PollingOptions : RunOptions {
  pipeline::PollingConfig polling;
  // Telegram refuses getUpdates while a webhook is set. false: the bot refuses to start and
  // names it, since whoever set it may be serving the updates there; true: it removes it.
  bool delete_webhook = false;
};

// Runs the bot on the client's event loop (an io_context's) until SIGINT, SIGTERM or
// options.stop; see pipeline::run_bot for what it does and throws.
void run_polling(transport::BotApiClient& bot, Dispatcher& dispatcher, PollingOptions options = {});

// The same on an event loop and a Bot API client of its own, for a bot whose storage needs no
// event loop of the caller's (MemoryStorage).
void run_polling(transport::ClientConfig bot, Dispatcher& dispatcher, PollingOptions options = {});

}  // namespace framework
