#include "framework/transport/polling.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "framework/dispatcher.hpp"
#include "framework/errors.hpp"
#include "framework/transport/json_codec.hpp"

namespace framework::transport {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Asio may still touch an operation's cancellation slot while that operation's completion
// handler runs, so a signal is destroyed from a handler of its own, queued behind the current one.
void retire(const asio::any_io_executor& executor,
            std::unique_ptr<asio::cancellation_signal> signal) {
  asio::post(executor, [retired = std::move(signal)] {});
}

}  // namespace

Poller::Poller(BotApiClient& client, UpdateHandler handler, PollingConfig config)
    : client_(client), handler_(std::move(handler)), config_(std::move(config)),
      executor_(client.get_executor()), wake_(executor_), queues_(config_.max_concurrent_chats) {}

// Arguments of co_await'ed calls are built in named variables: GCC 12 destroys a braced
// temporary (or a lambda) in a co_await expression twice.

asio::awaitable<void> Poller::run() {
  bool cancelled_from_outside = false;
  try {
    co_await translate_cancellation(poll_loop());
  } catch (const Cancelled&) {
    cancelled_from_outside = true;
  }
  if (cancelled_from_outside) {
    // Whoever cancelled run() will not wait for the handlers: cancel them too, but still wait
    // until they are gone, since they use this object.
    co_await asio::this_coro::reset_cancellation_state();
    cancel_tasks();
    const auto idle = [this] { return tasks_.empty(); };
    co_await wait_until(Clock::time_point::max(), idle);
    throw Cancelled{};
  }
  co_await drain();
  co_await confirm();
  if (handler_cancelled_) throw Cancelled{};
}

void Poller::stop() {
  if (stop_requested_) return;
  stop_requested_ = true;
  if (fetch_cancel_ != nullptr) fetch_cancel_->emit(asio::cancellation_type::terminal);
  wake_.cancel();
}

asio::awaitable<void> Poller::poll_loop() {
  spdlog::info("Polling for updates");
  auto retry_delay = config_.first_retry_delay;
  while (!stop_requested_) {
    GetUpdatesParams params{.offset = tracker_.next_offset(),
                            .limit = config_.limit,
                            .timeout = config_.timeout_seconds,
                            .allowed_updates = config_.allowed_updates};
    std::optional<json::array> batch;
    try {
      batch = co_await fetch(std::move(params));
    } catch (const Cancelled&) {
      if (!stop_requested_) throw;
    } catch (const std::exception& error) {
      spdlog::error("getUpdates failed: {}; polling again in {} ms", error.what(),
                    retry_delay.count());
    }
    if (stop_requested_) break;

    if (!batch) {
      const auto stopping = [this] { return stop_requested_; };
      co_await wait_until(Clock::now() + retry_delay, stopping);
      retry_delay = std::min(retry_delay * 2, config_.max_retry_delay);
      continue;
    }
    retry_delay = config_.first_retry_delay;

    std::size_t taken = 0;
    for (const auto& raw : *batch) {
      if (take(raw)) ++taken;
    }
    if (taken == 0 && tracker_.pending() > 0) {
      // Only updates still being handled came back; polling at once would get them again.
      const auto offset = tracker_.next_offset();
      const auto progressed = [this, offset] {
        return stop_requested_ || tracker_.next_offset() != offset;
      };
      co_await wait_until(Clock::now() + config_.redelivery_pause, progressed);
    }
  }
  spdlog::info("Stopped polling for updates");
}

asio::awaitable<json::array> Poller::fetch(GetUpdatesParams params) {
  // Spawned with a signal of its own, so that stop() can end a long poll in progress.
  auto signal = std::make_unique<asio::cancellation_signal>();
  fetch_cancel_ = signal.get();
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
  retire(executor_, std::move(signal));
  if (failure) std::rethrow_exception(failure);
  co_return batch;
}

bool Poller::take(const json::value& raw) {
  const auto update_id = peek_update_id(raw);
  if (!update_id) {
    spdlog::error("Skipping an update without a readable update_id");
    return false;
  }
  if (!tracker_.take(*update_id)) return false;

  types::Update update;
  try {
    update = parse_update(raw);
  } catch (const std::exception& error) {
    // Counted as handled: an update that cannot be read now never can, and holding the offset
    // back for it would stop every update behind it.
    spdlog::error("Skipping update {}: {}", *update_id, error.what());
    tracker_.complete(*update_id);
    return true;
  }

  if (const auto chat = Dispatcher::chat_of(update)) {
    queues_.push(*chat, std::move(update));
    start_ready_chats();
  } else {
    spawn(std::nullopt, std::move(update));
  }
  return true;
}

void Poller::start_ready_chats() {
  if (cancelling_tasks_) return;
  while (auto job = queues_.next()) spawn(job->chat, std::move(job->item));
}

void Poller::spawn(std::optional<std::int64_t> chat, types::Update update) {
  const std::uint64_t task_id = next_task_id_++;
  auto& signal = tasks_[task_id];
  signal = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(
      executor_, handle(std::move(update)),
      asio::bind_cancellation_slot(signal->slot(), [this, task_id, chat](std::exception_ptr error) {
        on_task_end(task_id, chat, std::move(error));
      }));
}

asio::awaitable<void> Poller::handle(types::Update update) {
  const std::int64_t update_id = update.update_id;
  // A cancelled update was not handled: it stays unconfirmed and comes again after a restart.
  co_await run_update_handler(handler_, std::move(update));
  tracker_.complete(update_id);
}

void Poller::on_task_end(std::uint64_t task_id, std::optional<std::int64_t> chat,
                         std::exception_ptr error) {
  if (auto found = tasks_.find(task_id); found != tasks_.end()) {
    retire(executor_, std::move(found->second));
    tasks_.erase(found);
  }
  if (error && !cancelling_tasks_) {
    // Only a cancellation leaves handle(); someone else wants the bot to end.
    spdlog::warn("A handler was cancelled; stopping the poller");
    handler_cancelled_ = true;
    stop();
  }
  if (chat) {
    queues_.done(*chat);
    start_ready_chats();
  }
  wake_.cancel();
}

void Poller::cancel_tasks() {
  cancelling_tasks_ = true;
  std::vector<asio::cancellation_signal*> signals;
  signals.reserve(tasks_.size());
  for (const auto& [task_id, signal] : tasks_) signals.push_back(signal.get());
  for (auto* signal : signals) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Poller::wait_until(Clock::time_point deadline,
                                         const std::function<bool()>& done) {
  while (!done() && Clock::now() < deadline) {
    wake_.expires_at(deadline);
    boost::system::error_code woken;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<void> Poller::drain() {
  const auto idle = [this] { return tasks_.empty(); };
  co_await wait_until(Clock::now() + config_.shutdown_grace, idle);
  if (idle()) co_return;
  spdlog::warn("{} handler(s) still running after {}s; cancelling them", tasks_.size(),
               config_.shutdown_grace.count());
  cancel_tasks();
  co_await wait_until(Clock::time_point::max(), idle);
}

asio::awaitable<void> Poller::confirm() {
  const auto offset = tracker_.next_offset();
  if (!offset) co_return;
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

}  // namespace framework::transport
