#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace framework::webhook {

struct WebhookConfig {
  // An IP address or a host name to listen on.
  std::string address = "127.0.0.1";
  // 0: a free port chosen by the system (WebhookServer::port() tells which).
  std::uint16_t port = 0;
  // A socket already bound and listening, to accept on instead of binding address and port:
  // one handed over by systemd's socket activation or by the process that started this one,
  // which keeps the port from one run to the next. The server owns the descriptor from then on.
  std::optional<int> listening_socket;
  // The path of the webhook URL; the query string of a request is not part of it.
  std::string path = "/";
  // setWebhook's secret_token, which Telegram sends back in X-Telegram-Bot-Api-Secret-Token.
  // Required: without it anyone who finds the URL could post updates.
  std::string secret_token;
  std::size_t max_body_bytes = 1024 * 1024;
  // How long stop() lets the requests in flight finish before their connections are closed.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
  // How long a connection that has sent the secret may stay idle between requests, or take to
  // send a body or receive an answer.
  std::chrono::milliseconds io_timeout = std::chrono::seconds(60);
  // How long a request's head may take once its first byte has come, and how long a new
  // connection may wait before sending one: a client that trickles its head holds a connection
  // (and an open file) for no more than this.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  // Connections open at once. At the cap a new connection closes the oldest one that has not
  // yet sent a request with the secret, so a flood of idle or slow connections pushes out only
  // its own; when every connection has sent the secret, the new one is closed. Keep it below
  // the process's open-files limit.
  std::size_t max_connections = 1024;
};

}  // namespace framework::webhook
