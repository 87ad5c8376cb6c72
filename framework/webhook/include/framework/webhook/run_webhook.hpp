#pragma once

// A bot in one call, by webhook: serves the updates Telegram posts to webhook.path on
// webhook.address:webhook.port until SIGINT or SIGTERM, then lets the handlers in flight finish.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/dispatcher.hpp"
#include "framework/pipeline/run_bot.hpp"
#include "framework/transport/api_client.hpp"
#include "framework/webhook/config.hpp"

namespace framework {

struct WebhookOptions : RunOptions {
  // Where to listen and the secret Telegram must send (required).
  webhook::WebhookConfig webhook;
  // The public URL Telegram posts to. Set: once the server listens, the webhook is set to it
  // (with webhook.secret_token and allowed_updates) unless Telegram has it already. Unset: the
  // webhook is set by other means (the operator, another replica) and left alone.
  std::optional<std::string> url;
  std::vector<std::string> allowed_updates = {"message", "callback_query", "pre_checkout_query"};
  // Told the port once the server listens and the webhook is set (webhook.port 0 takes a free
  // one), just before the first update is taken.
  std::function<void(std::uint16_t port)> on_listening;
};

// Runs the bot on the client's event loop (an io_context's) until SIGINT, SIGTERM or
// options.stop; see pipeline::run_bot for what it does and throws. The webhook is never
// removed at stop: the updates wait at Telegram for the next start.
void run_webhook(transport::BotApiClient& bot, Dispatcher& dispatcher, WebhookOptions options);

// The same on an event loop and a Bot API client of its own.
void run_webhook(transport::ClientConfig bot, Dispatcher& dispatcher, WebhookOptions options);

}  // namespace framework
