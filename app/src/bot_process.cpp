#include "bot_process.hpp"

#include <csignal>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/command_menu.hpp"
#include "app/commands.hpp"
#include "metrics_routes.hpp"
#include "metrics_server.hpp"
#include "server_not_reachable.hpp"
#include "framework/errors.hpp"

namespace app {

namespace asio = boost::asio;
using framework::pipeline::Runner;
using framework::pipeline::UpdateSource;
using framework::transport::BotApiClient;

namespace {

// The bot's whole life once everything is built: check the token, point Telegram at the
// source of updates, then receive until stopped.
class BotProcess {
public:
  BotProcess(asio::io_context& context, const BotParts& parts, UpdateSource& source,
             const Settings& settings, std::stop_token stop)
      : context_(context), client_(*parts.client), outbox_(*parts.outbox), runner_(*parts.runner),
        source_(source), signals_(context, SIGINT, SIGTERM), stop_(std::move(stop)),
        bot_api_url_(settings.bot_api_url) {
    if (!parts.metrics) return;
    // Bound before anything is sent, so that a port in use stops the bot at start; served from
    // the start too, so that /healthz tells a bot still starting from one that is up.
    try {
      metrics_server_.emplace(context.get_executor(), *settings.metrics_listen,
                              metrics_routes(parts.database, parts.inbox, parts.metrics));
    } catch (const framework::Error& error) {
      throw SettingsError(error.what());
    }
  }

  int run() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal_number) {
      if (!error) on_signal(signal_number);
    });
    if (metrics_server_) {
      asio::co_spawn(context_, metrics_server_->run(), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          spdlog::error("The metrics server stopped: {}", error.what());
        }
      });
    }
    asio::co_spawn(context_, serve(),
                   asio::bind_cancellation_slot(startup_cancel_.slot(),
                                                [this](std::exception_ptr failure, int exit_code) {
                                                  exit_code_ = finish(failure, exit_code);
                                                  signals_.cancel();
                                                  if (metrics_server_) metrics_server_->stop();
                                                }));
    // After the spawn, so that a stop asked for already lands behind the start; on the event
    // loop, like a signal.
    const std::stop_callback on_stop(
        stop_, [this] { asio::post(context_, [this] { on_signal(std::nullopt); }); });
    context_.run();
    return exit_code_;
  }

private:
  asio::awaitable<int> serve() {
    std::optional<framework::types::User> me;
    std::optional<std::string> refusal;
    std::optional<std::string> unreachable;
    try {
      me = co_await client_.get_me();
    } catch (const framework::TelegramError& error) {
      // A wrong token is 401; one Telegram cannot even read as a token is 404. Telegram busy or
      // down is the same as out of reach.
      const int code = error.error_code();
      if (code == 401 || code == 404) {
        refusal = error.what();
      } else if (code == 429 || code >= 500) {
        unreachable = fmt::format("{} {}", code, error.what());
      } else {
        throw;
      }
    } catch (const framework::Error& error) {
      // No answer at all: no network yet, a proxy with nothing behind it, a TLS handshake that
      // failed (a clock not set yet makes every certificate look wrong).
      unreachable = error.what();
    }
    if (refusal) {
      spdlog::error("the bot token was refused by Telegram ({})", *refusal);
      co_return kExitBadSetting;
    }
    if (unreachable) {
      co_return exit_not_reachable(fmt::format(
          "BOT_API_URL: the Bot API at {} is not reachable yet: {}", bot_api_url_, *unreachable));
    }
    // Before anything is handled: a bot that must not receive here does nothing else either.
    co_await source_.check();
    co_await set_command_menu();
    co_await send_pending_notices();
    // What a stop or a crash interrupted runs before anything received from now on.
    co_await runner_.recover();
    bool stopped_while_starting = false;
    try {
      co_await source_.prepare();
    } catch (const framework::Cancelled&) {
      if (!stop_requested_) throw;
      stopped_while_starting = true;
    }
    if (stopped_while_starting || stop_requested_) {
      // The updates recover() started finish (or are cut off after the grace) and their
      // outcomes are recorded, so that they do not run a second time at the next start.
      co_await asio::this_coro::reset_cancellation_state();
      runner_.stop();
      co_await runner_.run();
      co_return kExitOk;
    }

    spdlog::info("Bot @{} (id {}) started; receiving updates by {}",
                 me->username.value_or(me->first_name), me->id, source_.description());
    receiving_ = true;
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (receive_until_stopped() && run_then_stop_outbox() && outbox_.run());
    spdlog::info("Bot stopped");
    co_return kExitOk;
  }

  // The sources stop first, so that nothing new arrives while the runner drains.
  asio::awaitable<void> receive_until_stopped() {
    co_await source_.receive();
    runner_.stop();
  }

  // The outbox sends what the updates' credits left pending for as long as updates run.
  asio::awaitable<void> run_then_stop_outbox() {
    co_await runner_.run();
    outbox_.stop();
  }

  // The menu is a convenience for the users: a Telegram that refuses it is logged, and the bot
  // serves the payments all the same.
  asio::awaitable<void> set_command_menu() {
    std::optional<std::string> failure;
    try {
      if (co_await update_command_menu(client_)) spdlog::info("Set the bot's command menu");
    } catch (const framework::Error& error) {
      failure = error.what();
    }
    if (failure) spdlog::warn("The bot's command menu could not be set: {}", *failure);
  }

  // Credits whose notice a crash or a failed send left behind, before anything new is handled.
  asio::awaitable<void> send_pending_notices() {
    std::optional<std::string> failure;
    try {
      const std::size_t sent = co_await outbox_.deliver_pending();
      if (sent > 0) spdlog::info("Sent {} payment notice(s) left from before", sent);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (failure) spdlog::error("Could not send the pending payment notices: {}", *failure);
  }

  // A signal's number, or none for RunOptions::stop.
  void on_signal(std::optional<int> signal_number) {
    if (stop_requested_) return;
    if (signal_number) {
      spdlog::info("Signal {} received; stopping", *signal_number);
    } else {
      spdlog::info("Stop requested; stopping");
    }
    stop_requested_ = true;
    if (receiving_) {
      source_.stop();
    } else {
      startup_cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  int finish(std::exception_ptr failure, int exit_code) {
    if (!failure) return exit_code;
    try {
      std::rethrow_exception(failure);
    } catch (const framework::Cancelled&) {
      if (stop_requested_) return kExitOk;
      spdlog::error("the bot was cancelled");
    } catch (const SettingsError& error) {
      spdlog::error("{}", error.what());
      return kExitBadSetting;
    } catch (const std::exception& error) {
      spdlog::error("the bot stopped on an error: {}", error.what());
    }
    return kExitFailure;
  }

  asio::io_context& context_;
  BotApiClient& client_;
  host::NoticeOutbox& outbox_;
  Runner& runner_;
  UpdateSource& source_;
  asio::signal_set signals_;
  std::stop_token stop_;
  std::string bot_api_url_;
  std::optional<MetricsServer> metrics_server_;
  asio::cancellation_signal startup_cancel_;
  bool receiving_ = false;
  bool stop_requested_ = false;
  int exit_code_ = kExitFailure;
};

}  // namespace

int run_until_stopped(asio::io_context& context, const BotParts& parts, UpdateSource& source,
                      const Settings& settings, std::stop_token stop) {
  BotProcess process(context, parts, source, settings, std::move(stop));
  return process.run();
}

}  // namespace app
