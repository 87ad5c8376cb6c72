#include "framework/pipeline/run_bot.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "framework/memory_inbox.hpp"

namespace framework::pipeline {
namespace {

namespace asio = boost::asio;

asio::io_context& event_loop_of(const asio::any_io_executor& executor) {
  const auto* loop = executor.target<asio::io_context::executor_type>();
  if (loop == nullptr) {
    throw Error("the Bot API client runs on no io_context: build it on io_context::get_executor()");
  }
  return loop->context();
}

// The runner is the error boundary: it tells a failed update from one whose storage failed.
// The update is the runner's, alive until this completes.
asio::awaitable<void> handle(Dispatcher& dispatcher, Bot& bot, const types::Update& update) {
  co_await dispatcher.process_update(bot, update);
}

// One run of the bot: start, receive, drain. A stop asked for while starting cancels the start;
// one asked for while receiving stops the source, and the runner drains once it has stopped.
class BotLife {
public:
  BotLife(transport::BotApiClient& bot, Dispatcher& dispatcher,
          const UpdateSourceFactory& make_source, RunOptions options)
      : loop_(event_loop_of(bot.get_executor())), bot_(bot), options_(std::move(options)),
        inbox_(options_.inbox ? options_.inbox : std::make_shared<MemoryInbox>()),
        runner_(
            bot.get_executor(), *inbox_,
            [&dispatcher, &bot](const types::Update& update) {
              return handle(dispatcher, bot, update);
            },
            options_.runner),
        source_(make_source(runner_)), signals_(loop_, SIGINT, SIGTERM) {}

  BotLife(const BotLife&) = delete;
  BotLife& operator=(const BotLife&) = delete;

  void run() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal_number) {
      if (!error) on_stop_request(signal_number);
    });
    std::exception_ptr failure;
    asio::co_spawn(loop_, serve(),
                   asio::bind_cancellation_slot(startup_cancel_.slot(),
                                                [this, &failure](std::exception_ptr error) {
                                                  failure = error;
                                                  signals_.cancel();
                                                }));
    {
      // A stop from another thread is carried out on the loop, like a signal. The weak pointer
      // keeps one that lands after the run from reaching this object.
      const std::weak_ptr<BotLife*> life = alive_;
      const std::stop_callback on_stop(options_.stop, [this, life] {
        asio::post(loop_, [life] {
          if (const auto self = life.lock()) (*self)->on_stop_request(std::nullopt);
        });
      });
      if (loop_.stopped()) loop_.restart();
      loop_.run();
    }
    alive_.reset();
    if (failure) rethrow_unless_stopped(failure);
  }

private:
  asio::awaitable<void> serve() {
    const types::User me = co_await bot_.get_me();
    // Before anything is handled: a bot that must not receive here does nothing else either.
    co_await source_->check();
    if (options_.on_start) co_await options_.on_start(me);
    // What a stop or a crash interrupted runs before anything received from now on.
    co_await runner_.recover();
    bool stopped_while_preparing = false;
    try {
      co_await source_->prepare();
    } catch (const Cancelled&) {
      if (!stop_requested_) throw;
      stopped_while_preparing = true;
    }
    if (stopped_while_preparing || stop_requested_) {
      // The updates recover() started finish (or are cut off after the grace) and their
      // outcomes are recorded, so that they do not run a second time at the next start.
      co_await asio::this_coro::reset_cancellation_state();
      runner_.stop();
      co_await runner_.run();
      co_return;
    }
    spdlog::info("Bot @{} (id {}) started; receiving updates by {}",
                 me.username.value_or(me.first_name), me.id, source_->description());
    receiving_ = true;
    using namespace asio::experimental::awaitable_operators;
    co_await (receive_until_stopped() && runner_.run());
    spdlog::info("Bot stopped");
  }

  // The source stops first, so that nothing new arrives while the runner drains.
  asio::awaitable<void> receive_until_stopped() {
    co_await source_->receive();
    runner_.stop();
  }

  // A signal's number, or none for RunOptions::stop.
  void on_stop_request(std::optional<int> signal_number) {
    if (stop_requested_) return;
    stop_requested_ = true;
    if (signal_number) {
      spdlog::info("Signal {} received; stopping", *signal_number);
    } else {
      spdlog::info("Stop requested; stopping");
    }
    if (receiving_) {
      source_->stop();
    } else {
      startup_cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  // A start cut short by the stop that was asked for is a clean end; anything else goes on to
  // the caller.
  void rethrow_unless_stopped(std::exception_ptr failure) const {
    try {
      rethrow_translating_cancellation_of(failure);
    } catch (const Cancelled&) {
      if (!stop_requested_) throw;
    }
  }

  static void rethrow_translating_cancellation_of(std::exception_ptr failure) {
    try {
      std::rethrow_exception(std::move(failure));
    } catch (...) {
      rethrow_translating_cancellation();
    }
  }

  asio::io_context& loop_;
  transport::BotApiClient& bot_;
  RunOptions options_;
  std::shared_ptr<Inbox> inbox_;
  Runner runner_;
  std::unique_ptr<UpdateSource> source_;
  asio::signal_set signals_;
  asio::cancellation_signal startup_cancel_;
  std::shared_ptr<BotLife*> alive_ = std::make_shared<BotLife*>(this);
  bool receiving_ = false;
  bool stop_requested_ = false;
};

}  // namespace

void run_bot(transport::BotApiClient& bot, Dispatcher& dispatcher,
             const UpdateSourceFactory& make_source, RunOptions options) {
  // A handler that takes a value nobody supplies fails here, not at the first update for it.
  dispatcher.check_handlers();
  BotLife life(bot, dispatcher, make_source, std::move(options));
  life.run();
}

}  // namespace framework::pipeline
