#pragma once

// The HTTP server of /metrics and /healthz (METRICS_LISTEN): plain HTTP/1.1 with keep-alive, GET
// only, on the bot's event loop, with Beast as the webhook's server. What each path
// answers is the caller's (`Routes`); this only reads requests and writes answers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace app {

struct HttpReply {
  unsigned status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// The answer to a GET of `path` (the target without its query).
using Routes = std::function<boost::asio::awaitable<HttpReply>(std::string_view path)>;

class MetricsServer {
public:
  // Binds HOST:PORT (an IPv6 host in brackets; port 0: a free one, see port()) at once, so that
  // a port in use stops the bot at start. Throws framework::Error when it cannot.
  MetricsServer(boost::asio::any_io_executor executor, const std::string& listen, Routes routes);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;

  // Serves until stop(), then returns once every connection is closed.
  boost::asio::awaitable<void> run();
  // Stops accepting and closes the connections. Call it on the executor.
  void stop();

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app
