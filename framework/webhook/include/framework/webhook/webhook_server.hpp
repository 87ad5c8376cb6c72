#pragma once

// Receives updates by webhook: an HTTP/1.1 server (keep-alive, plain HTTP, to sit behind a TLS
// reverse proxy or to receive from a local Bot API server) that hands each update Telegram
// POSTs to the runner and answers 200 once the runner has stored it, without waiting for its
// handler: Telegram keeps only a few requests open to a bot, and a slow chat must not hold one.
// An update that cannot be stored is answered 500, so that Telegram delivers it again.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/pipeline/runner.hpp"
#include "framework/webhook/config.hpp"

namespace framework::webhook {

class WebhookServer {
public:
  // Binds at once, so that port() is known before run(). Throws framework::Error when the
  // address cannot be resolved or bound, or when the secret token is empty.
  WebhookServer(boost::asio::any_io_executor executor, WebhookConfig config,
                pipeline::Runner& runner);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  // Serves until stop(), then lets the requests in flight finish (up to shutdown_grace; the
  // rest are cut off unanswered, so Telegram delivers them again) and returns once every
  // connection is closed. Throws framework::Cancelled when run() itself is cancelled; never for
  // a failing request or connection.
  boost::asio::awaitable<void> run();
  // Stops accepting, closes idle connections; updates that arrive from now on are answered 503.
  // Call it on the executor.
  void stop();

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::webhook
