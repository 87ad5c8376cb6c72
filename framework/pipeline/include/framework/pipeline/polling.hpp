#pragma once

// Receives updates by long polling and hands them to the runner. A batch is confirmed to
// Telegram (by the offset of the next getUpdates) only once the runner has stored it; while the
// inbox cannot be written the same updates are asked for again. An answer that cannot be parsed
// is fetched again one update at a time, so that only an update that cannot be read (twice in a
// row) is stored as unreadable and stepped over.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>

#include "framework/pipeline/runner.hpp"
#include "framework/transport/api_client.hpp"

namespace framework::pipeline {

struct PollingConfig {
  int timeout_seconds = 25;  // long-poll time of each getUpdates
  int limit = 100;
  std::vector<std::string> allowed_updates = {"message", "callback_query", "pre_checkout_query"};
  // The wait after a failed getUpdates: doubled after each failure up to the maximum.
  std::chrono::milliseconds first_retry_delay = std::chrono::seconds(1);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(30);
  // The same after a batch the inbox refused, with a short maximum: the batch is asked for again
  // at once when the database is back (a payment may be in it), and asking costs one getUpdates.
  std::chrono::milliseconds first_store_retry_delay = std::chrono::milliseconds(250);
  std::chrono::milliseconds max_store_retry_delay = std::chrono::seconds(1);
  // The most the last getUpdates, which confirms what was stored, may take when stopping: a
  // server that stopped answering must not keep the process from exiting.
  std::chrono::milliseconds confirm_timeout = std::chrono::seconds(5);
};

class Poller {
public:
  Poller(transport::BotApiClient& client, Runner& runner, PollingConfig config = {});
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Polls until stop(), then confirms what was stored and returns. Throws framework::Cancelled
  // when run() itself was cancelled; never for a failing getUpdates or inbox.
  boost::asio::awaitable<void> run();
  // Ends fetching, also a long poll in progress. Call it on the client's executor.
  void stop();

  // The offset of the next getUpdates: one past the last update stored.
  [[nodiscard]] std::optional<std::int64_t> next_offset() const { return next_offset_; }

private:
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<void> poll_loop();
  boost::asio::awaitable<boost::json::array> fetch(transport::GetUpdatesParams params);
  // Hands a received batch to the runner; false when it could not be stored.
  boost::asio::awaitable<bool> take(const boost::json::array& batch);
  // Stores a getUpdates answer that cannot be parsed as one unreadable entry and moves past the
  // update ids found in it; false when none can be found or it cannot be stored.
  boost::asio::awaitable<bool> skip_unreadable(const std::string& body, const std::string& reason);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds delay);
  boost::asio::awaitable<void> confirm();

  transport::BotApiClient& client_;
  Runner& runner_;
  PollingConfig config_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer wake_;
  std::optional<std::int64_t> next_offset_;
  // The offset whose answer could not be parsed, and how often in a row.
  std::optional<std::int64_t> unreadable_offset_;
  int unreadable_answers_ = 0;
  // After an answer that could not be parsed: its updates are fetched one at a time, up to the
  // highest id it showed (none: the next one only).
  bool one_at_a_time_ = false;
  std::optional<std::int64_t> one_at_a_time_until_;
  bool confirmable_ = false;    // something was stored since the last getUpdates
  bool store_refused_ = false;  // the last batch taken could not be stored
  boost::asio::cancellation_signal* fetch_cancel_ = nullptr;  // of the getUpdates in progress
  bool stop_requested_ = false;
};

}  // namespace framework::pipeline
