#pragma once

// Delivery of updates to the bot's webhook: each update is POSTed as JSON, with the secret
// token in X-Telegram-Bot-Api-Secret-Token, until the webhook answers 2xx. A failure is retried
// after a growing delay (or the Retry-After the webhook asked for). Updates of one chat go one
// after another, in order; different chats are delivered concurrently, up to max_connections.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "emulator/emulator.hpp"
#include "world.hpp"

namespace emulator::detail {

class WebhookDeliverer {
public:
  WebhookDeliverer(boost::asio::io_context& io, World& world, const EmulatorOptions& options,
                   std::function<void()> on_change);

  // Starts deliveries for the updates that can go now.
  void pump();
  // Ends every delivery in flight: the webhook was changed or deleted.
  void cancel_all();
  // Ends every delivery and starts no more, until resumed.
  void shutdown();
  void resume() { stopping_ = false; }

private:
  struct Delivery {
    explicit Delivery(boost::asio::io_context& io) : resolver(io), retry_timer(io) {}
    boost::asio::ip::tcp::resolver resolver;
    boost::asio::steady_timer retry_timer;
    std::optional<boost::beast::tcp_stream> stream;
    bool cancelled = false;
  };
  struct Attempt {
    std::optional<unsigned> status;  // the webhook's HTTP status, if it answered
    std::optional<int> retry_after;  // its Retry-After, in seconds
    std::string error;               // for getWebhookInfo's last_error_message
  };

  boost::asio::awaitable<void> deliver(std::uint64_t delivery_id, QueuedUpdate update,
                                       std::uint64_t generation,
                                       std::shared_ptr<Delivery> delivery);
  boost::asio::awaitable<Attempt> post(const WebhookConfig& webhook, const std::string& body,
                                       Delivery& delivery);

  boost::asio::io_context& io_;
  World& world_;
  const EmulatorOptions& options_;
  std::function<void()> on_change_;
  std::map<std::uint64_t, std::shared_ptr<Delivery>> deliveries_;
  std::uint64_t next_delivery_id_ = 0;
  bool stopping_ = false;
};

}  // namespace emulator::detail
