#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace framework::webhook {

struct WebhookConfig {
  // An IP address or a host name to listen on.
  std::string address = "127.0.0.1";
  // 0: a free port chosen by the system (WebhookServer::port() tells which).
  std::uint16_t port = 0;
  // The path of the webhook URL; the query string of a request is not part of it.
  std::string path = "/";
  // setWebhook's secret_token, which Telegram sends back in X-Telegram-Bot-Api-Secret-Token.
  // Required: without it anyone who finds the URL could post updates.
  std::string secret_token;
  std::size_t max_body_bytes = 1024 * 1024;
  // How long stop() lets the requests in flight finish before their connections are closed.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
  // How long a connection may stay idle between requests, or take to send or receive one.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
};

}  // namespace framework::webhook
