#pragma once

// Receives updates by long polling and hands each to the handler: one chat's updates one after
// another in the order received, different chats side by side, pre-checkout queries at once
// (Telegram cancels a payment whose query is not answered within 10 seconds).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "framework/transport/api_client.hpp"
#include "framework/transport/chat_queues.hpp"
#include "framework/transport/offset_tracker.hpp"
#include "framework/transport/update_handler.hpp"
#include "framework/types.hpp"

namespace framework::transport {

struct PollingConfig {
  int timeout_seconds = 25;  // long-poll time of each getUpdates
  int limit = 100;
  std::size_t max_concurrent_chats = 64;
  // How long stop() lets running handlers finish before they are cancelled.
  std::chrono::seconds shutdown_grace = std::chrono::seconds(10);
  std::vector<std::string> allowed_updates = {"message", "callback_query", "pre_checkout_query"};
  // The pause before polling again when Telegram sent back only updates still being handled
  // (it keeps sending unconfirmed updates, so a long poll would return at once).
  std::chrono::milliseconds redelivery_pause = std::chrono::seconds(1);
  // The wait after a failed getUpdates: doubled after each failure up to the maximum.
  std::chrono::milliseconds first_retry_delay = std::chrono::seconds(1);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(30);
  // The most the last getUpdates, which confirms what was handled, may take when stopping: a
  // server that stopped answering must not keep the process from exiting.
  std::chrono::milliseconds confirm_timeout = std::chrono::seconds(5);
};

class Poller {
public:
  Poller(BotApiClient& client, UpdateHandler handler, PollingConfig config = {});
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls until stop(), then lets the running handlers finish (up to shutdown_grace; the rest are
  // cancelled), confirms what was handled and returns. Throws framework::Cancelled when run()
  // itself or a handler was cancelled by someone else; never for a failing getUpdates or handler.
  boost::asio::awaitable<void> run();
  // Ends fetching, also a long poll in progress. Call it on the client's executor.
  void stop();

  // The offset the next getUpdates would confirm, for logs and tests.
  [[nodiscard]] std::optional<std::int64_t> confirmed_offset() const {
    return tracker_.next_offset();
  }

private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> poll_loop();
  boost::asio::awaitable<boost::json::array> fetch(GetUpdatesParams params);
  // Starts handling a received update; false when it was received before.
  bool take(const boost::json::value& raw);
  void start_ready_chats();
  void spawn(std::optional<std::int64_t> chat, types::Update update);
  boost::asio::awaitable<void> handle(types::Update update);
  void on_task_end(std::uint64_t task_id, std::optional<std::int64_t> chat,
                   std::exception_ptr error);
  void cancel_tasks();
  // Waits until `done()` holds or `deadline` passes; wakes whenever a task ends or stop() is
  // called.
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline,
                                          const std::function<bool()>& done);
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> confirm();

  BotApiClient& client_;
  UpdateHandler handler_;
  PollingConfig config_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  OffsetTracker tracker_;
  ChatQueues<types::Update> queues_;
  // The running handler tasks, each with the signal that cancels it.
  std::map<std::uint64_t, std::unique_ptr<boost::asio::cancellation_signal>> tasks_;
  std::uint64_t next_task_id_ = 0;
  boost::asio::cancellation_signal* fetch_cancel_ = nullptr;  // of the getUpdates in progress
  bool stop_requested_ = false;
  bool cancelling_tasks_ = false;
  bool handler_cancelled_ = false;
};

}  // namespace framework::transport
