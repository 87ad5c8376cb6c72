#include "framework/pipeline/polling.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "framework/pipeline/received_update.hpp"
#include "framework/transport/json_codec.hpp"
#include "retire_signal.hpp"

namespace framework::pipeline {

namespace asio = boost::asio;
namespace json = boost::json;
using transport::GetUpdatesParams;

namespace {}  // namespace

Poller::Poller(transport::BotApiClient& client, Runner& runner, PollingConfig config)
    : client_(client), runner_(runner), config_(std::move(config)),
      executor_(client.get_executor()), wake_(executor_) {}

// Arguments of co_await'ed calls are built in named variables: GCC 12 destroys a braced
// temporary (or a lambda) in a co_await expression twice.

asio::awaitable<void> Poller::run() {
  co_await translate_cancellation(poll_loop());
  co_await confirm();
}

void Poller::stop() {
  if (stop_requested_) return;
  stop_requested_ = true;
  if (fetch_cancel_ != nullptr) fetch_cancel_->emit(asio::cancellation_type::terminal);
  wake_.cancel();
}

asio::awaitable<void> Poller::poll_loop() {
  spdlog::info("Polling for updates");
  Backoff telegram_backoff(config_.first_retry_delay, config_.max_retry_delay);
  Backoff storage_backoff(config_.first_store_retry_delay, config_.max_store_retry_delay);
  while (!stop_requested_) {
    // One at a time after an answer that could not be read, so that only the update that cannot
    // be read is skipped; no long poll then, as the updates are there already.
    GetUpdatesParams params{.offset = next_offset_,
                            .limit = one_at_a_time_ ? 1 : config_.limit,
                            .timeout = one_at_a_time_ ? 0 : config_.timeout_seconds,
                            .allowed_updates = config_.allowed_updates};
    std::optional<json::array> batch;
    std::optional<transport::UnreadableAnswer> unreadable;
    try {
      batch = co_await fetch(std::move(params));
    } catch (const Cancelled&) {
      if (!stop_requested_) throw;
    } catch (const transport::UnreadableAnswer& error) {
      unreadable = error;
    } catch (const std::exception& error) {
      spdlog::error("getUpdates failed: {}; polling again in {} ms", error.what(),
                    telegram_backoff.peek().count());
    }
    if (stop_requested_) break;
    confirmable_ = false;

    bool progressed = false;
    if (unreadable && !one_at_a_time_ && config_.limit > 1) {
      // One update in it may be what cannot be read (a lone UTF-16 surrogate in a user's text is
      // enough): the others are fetched again one by one, from the same offset, and handled.
      const std::vector<std::int64_t> ids = find_update_ids(unreadable->body());
      one_at_a_time_ = true;
      one_at_a_time_until_.reset();
      if (!ids.empty()) one_at_a_time_until_ = *std::max_element(ids.begin(), ids.end());
      spdlog::error("getUpdates answered something that cannot be read ({}); fetching its {} "
                    "update(s) again one at a time",
                    unreadable->what(), ids.size());
      progressed = true;
    } else if (unreadable) {
      // The answer may have been damaged on the way; once more first. The second time it is the
      // update itself, which would stop every update behind it for ever.
      unreadable_answers_ = unreadable_offset_ == next_offset_ ? unreadable_answers_ + 1 : 1;
      unreadable_offset_ = next_offset_;
      if (unreadable_answers_ >= 2) {
        progressed = co_await skip_unreadable(unreadable->body(), unreadable->what());
      } else {
        spdlog::error("getUpdates answered something that cannot be read ({}); polling again in "
                      "{} ms",
                      unreadable->what(), telegram_backoff.peek().count());
      }
    } else if (batch) {
      progressed = co_await take(*batch);
      // Past the updates of the answer that could not be read (or nothing more came): whole
      // batches again.
      if (one_at_a_time_ && progressed &&
          (batch->empty() || !one_at_a_time_until_ || next_offset_ > *one_at_a_time_until_)) {
        one_at_a_time_ = false;
        spdlog::info("Fetching updates in batches again");
      }
    }
    if (progressed) {
      telegram_backoff.reset();
      storage_backoff.reset();
      continue;
    }
    co_await pause(std::exchange(store_refused_, false) ? storage_backoff.next()
                                                        : telegram_backoff.next());
  }
  spdlog::info("Stopped polling for updates");
}

asio::awaitable<json::array> Poller::fetch(GetUpdatesParams params) {
  // Spawned with a signal of its own, so that stop() can end a long poll in progress.
  auto signal = std::make_unique<asio::cancellation_signal>();
  fetch_cancel_ = signal.get();
  // The request's own slot is not run()'s: a cancellation of run() is passed on by hand, or it
  // would wait for the long poll to end. The slot is cleared when the request completes.
  asio::cancellation_state outer = co_await asio::this_coro::cancellation_state;
  if (outer.slot().is_connected()) {
    outer.slot().assign(
        [target = signal.get()](asio::cancellation_type type) { target->emit(type); });
  }
  std::exception_ptr failure;
  json::array batch;
  try {
    batch =
        co_await asio::co_spawn(executor_, client_.get_updates(std::move(params)),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    failure = std::current_exception();
  }
  fetch_cancel_ = nullptr;
  detail::retire(executor_, std::move(signal));
  if (failure) std::rethrow_exception(failure);
  co_return batch;
}

asio::awaitable<bool> Poller::take(const json::array& batch) {
  std::vector<ReceivedUpdate> received;
  received.reserve(batch.size());
  std::optional<std::int64_t> highest;
  for (const auto& raw : batch) {
    auto update = read_received(raw);
    if (!update) {
      spdlog::error("Skipping an update without a readable update_id");
      continue;
    }
    highest = std::max(highest.value_or(update->update_id), update->update_id);
    received.push_back(std::move(*update));
  }
  // An empty answer: the long poll ended without updates. Updates without a usable id cannot be
  // passed by an offset: Telegram sends them again, so the next poll waits (back-off) instead of
  // spinning.
  if (!highest) co_return batch.empty();

  const std::size_t count = received.size();
  std::optional<std::string> failure;
  try {
    co_await runner_.receive(std::move(received));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    // Not confirmed: Telegram keeps them and the next getUpdates brings them again.
    spdlog::error("Could not store {} received update(s): {}; asking for them again", count,
                  *failure);
    store_refused_ = true;
    co_return false;
  }
  next_offset_ = *highest + 1;
  confirmable_ = true;
  co_return true;
}

asio::awaitable<bool> Poller::skip_unreadable(const std::string& body, const std::string& reason) {
  auto entry = unreadable_body(body, reason);
  if (!entry) {
    spdlog::error("getUpdates answered something that cannot be read ({}) and shows no update id; "
                  "polling again",
                  reason);
    co_return false;
  }
  const std::vector<std::int64_t> ids = find_update_ids(body);
  const std::int64_t highest = entry->update_id;
  std::vector<ReceivedUpdate> batch;
  batch.push_back(std::move(*entry));
  std::optional<std::string> failure;
  try {
    co_await runner_.receive(std::move(batch));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    spdlog::error("Could not store an unreadable getUpdates answer: {}", *failure);
    store_refused_ = true;
    co_return false;
  }
  for (const std::int64_t id : ids) {
    spdlog::error("Skipping update {}: it came in a getUpdates answer that cannot be read ({})", id,
                  reason);
  }
  next_offset_ = highest + 1;
  confirmable_ = true;
  unreadable_offset_.reset();
  unreadable_answers_ = 0;
  if (one_at_a_time_ && (!one_at_a_time_until_ || next_offset_ > *one_at_a_time_until_)) {
    one_at_a_time_ = false;
  }
  co_return true;
}

asio::awaitable<void> Poller::pause(std::chrono::milliseconds delay) {
  const auto deadline = Clock::now() + delay;
  while (!stop_requested_ && Clock::now() < deadline) {
    wake_.expires_at(deadline);
    boost::system::error_code woken;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<void> Poller::confirm() {
  if (!confirmable_ || !next_offset_) co_return;
  const auto offset = next_offset_;
  try {
    using namespace boost::asio::experimental::awaitable_operators;
    GetUpdatesParams confirmation{.offset = offset, .limit = 1, .timeout = 0};
    asio::steady_timer give_up(executor_, config_.confirm_timeout);
    const auto first = co_await (client_.get_updates(std::move(confirmation)) ||
                                 give_up.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
      spdlog::info("Confirmed the updates below {}", *offset);
    } else {
      spdlog::error("Could not confirm the updates below {}: no answer within {} ms", *offset,
                    config_.confirm_timeout.count());
    }
  } catch (const std::exception& error) {
    spdlog::error("Could not confirm the updates below {}: {}", *offset, error.what());
  }
}

}  // namespace framework::pipeline
