#pragma once

// Receives updates by webhook: an HTTP/1.1 server (keep-alive, plain HTTP, to sit behind a TLS
// reverse proxy or to receive from a local Bot API server) that hands each update Telegram
// POSTs to the handler and answers 200 once the handler has finished, so that Telegram
// delivers it again when the bot stopped before. One chat's updates run one after another in
// the order received, different chats side by side, pre-checkout queries at once (Telegram
// cancels a payment whose query is not answered within 10 seconds).

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/transport/update_handler.hpp"
#include "framework/types.hpp"
#include "framework/webhook/config.hpp"

namespace framework::webhook {

using transport::UpdateHandler;

class WebhookServer {
public:
  // Binds at once, so that port() is known before run(). Throws framework::Error when the
  // address cannot be resolved or bound, or when the secret token is empty.
  WebhookServer(boost::asio::any_io_executor executor, WebhookConfig config, UpdateHandler handler);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  // Serves until stop(), then lets the handlers in flight finish (up to shutdown_grace; the
  // rest are cancelled and their requests answered 503, so Telegram delivers them again) and
  // returns once every connection is closed. Throws framework::Cancelled when run() itself is
  // cancelled; never for a failing handler or connection.
  boost::asio::awaitable<void> run();
  // Stops accepting, closes idle connections; updates that arrive from now on are answered 503.
  // Call it on the executor.
  void stop();

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::webhook
