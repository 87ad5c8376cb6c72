#include "app/commands.hpp"

#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/host_screens.hpp"
#include "framework/dispatcher.hpp"
#include "framework/errors.hpp"
#include "framework/memory_storage.hpp"
#include "framework/transport/api_client.hpp"
#include "framework/transport/polling.hpp"
#include "host/database.hpp"
#include "host/payment_notification.hpp"
#include "host/pipeline.hpp"
#include "host/services.hpp"
#include "stars_pay/module.hpp"

namespace app {

namespace asio = boost::asio;
using framework::transport::BotApiClient;
using framework::transport::Poller;

namespace {

// Runs one awaitable to its end on a private event loop (the operator commands have nothing
// else to do meanwhile).
template <class T>
T run_to_end(asio::awaitable<T> operation) {
  asio::io_context context;
  std::exception_ptr failure;
  std::optional<T> result;
  asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// The operator commands read a database the bot has made; opening a mistyped path would create
// an empty one and report every user as missing.
std::shared_ptr<host::Database> open_existing(const Settings& settings) {
  if (settings.database_path != ":memory:" && !std::filesystem::exists(settings.database_path)) {
    throw framework::Error(fmt::format("the database '{}' (DATABASE_URL) does not exist",
                                       settings.database_path));
  }
  return host::Database::open(settings.database_path);
}

asio::awaitable<void> handle_update(framework::Dispatcher& dispatcher, framework::Bot& bot,
                                    framework::types::Update update) {
  co_await dispatcher.feed_update(bot, std::move(update));
}

// Webhook mode: receiving updates on settings.webhook_listen instead of polling. Not built yet.
int run_webhook(const Settings& /*settings*/) {
  spdlog::error("webhook mode (WEBHOOK_URL) is not built yet; unset WEBHOOK_URL to use long polling");
  return kExitBadSetting;
}

// The bot's whole life once everything is built: check the token, make sure no webhook holds
// the updates, then poll until stopped.
class BotProcess {
public:
  BotProcess(asio::io_context& context, BotApiClient& client, Poller& poller)
      : context_(context), client_(client), poller_(poller), signals_(context, SIGINT, SIGTERM) {}

  int run() {
    signals_.async_wait([this](const boost::system::error_code& error, int signal_number) {
      if (!error) on_signal(signal_number);
    });
    asio::co_spawn(context_, serve(),
                   asio::bind_cancellation_slot(
                       startup_cancel_.slot(), [this](std::exception_ptr failure, int exit_code) {
                         exit_code_ = finish(failure, exit_code);
                         signals_.cancel();
                       }));
    context_.run();
    return exit_code_;
  }

private:
  asio::awaitable<int> serve() {
    std::optional<framework::types::User> me;
    std::optional<std::string> refusal;
    try {
      me = co_await client_.get_me();
    } catch (const framework::TelegramError& error) {
      // A wrong token is 401; one Telegram cannot even read as a token is 404.
      if (error.error_code() != 401 && error.error_code() != 404) throw;
      refusal = error.what();
    }
    if (refusal) {
      spdlog::error("the bot token was refused by Telegram ({})", *refusal);
      co_return kExitFailure;
    }
    // getUpdates is refused while a webhook is set.
    co_await client_.delete_webhook();
    if (stop_requested_) co_return kExitOk;

    spdlog::info("Bot @{} (id {}) started; receiving updates by long polling",
                 me->username.value_or(me->first_name), me->id);
    polling_ = true;
    co_await poller_.run();
    spdlog::info("Bot stopped");
    co_return kExitOk;
  }

  void on_signal(int signal_number) {
    spdlog::info("Signal {} received; stopping", signal_number);
    stop_requested_ = true;
    if (polling_) {
      poller_.stop();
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
    } catch (const std::exception& error) {
      spdlog::error("the bot stopped on an error: {}", error.what());
    }
    return kExitFailure;
  }

  asio::io_context& context_;
  BotApiClient& client_;
  Poller& poller_;
  asio::signal_set signals_;
  asio::cancellation_signal startup_cancel_;
  bool polling_ = false;
  bool stop_requested_ = false;
  int exit_code_ = kExitFailure;
};

}  // namespace

int run_bot(const Settings& settings) {
  if (settings.bot_token.empty()) {
    throw SettingsError("BOT_TOKEN is not set (nor bot_token in the --config file)");
  }
  if (settings.webhook_url) return run_webhook(settings);

  asio::io_context context;
  std::unique_ptr<BotApiClient> client;
  try {
    framework::transport::ClientConfig client_config{.token = settings.bot_token,
                                                     .base_url = settings.bot_api_url};
    client = std::make_unique<BotApiClient>(context.get_executor(), std::move(client_config));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("BOT_API_URL: {}", redact_token(error.what(), settings.bot_token)));
  }

  auto database = host::Database::open(settings.database_path);
  host::HostServices services{.config = settings.config,
                              .database = database,
                              .texts = settings.texts,
                              .buttons = settings.buttons,
                              .logger = host::Logger(),
                              .notifier = std::make_shared<host::PaymentNotifier>(*client)};
  const auto module = stars_pay::StarsPay::load(host::make_module_table(services));

  framework::Dispatcher dispatcher(std::make_shared<framework::MemoryStorage>());
  dispatcher.add_middleware(host::payment_once_middleware(database, services.logger));
  dispatcher.add_middleware(host::session_middleware(database));
  // The host's screens come first: /start and the payment-method menu are the host's, whatever
  // state a module left the conversation in.
  dispatcher.include_router(make_host_screens(database, services.logger));
  dispatcher.include_router(module->shared_router());

  Poller poller(*client, [&dispatcher, &client](framework::types::Update update) {
    return handle_update(dispatcher, *client, std::move(update));
  });
  BotProcess process(context, *client, poller);
  return process.run();
}

int print_balance(const Settings& settings, std::int64_t tg_id, std::ostream& out,
                  std::ostream& err) {
  const auto database = open_existing(settings);
  const std::optional<std::int64_t> balance = run_to_end(database->get_balance_minor(tg_id));
  if (!balance) {
    err << "user " << tg_id << " is not stored\n";
    return kExitFailure;
  }
  out << host::format_minor_units(*balance) << '\n';
  return kExitOk;
}

int print_payments(const Settings& settings, std::optional<std::int64_t> tg_id, std::ostream& out,
                   std::ostream& /*err*/) {
  const auto database = open_existing(settings);
  const auto payments = run_to_end(database->list_payments(tg_id));
  for (const auto& payment : payments) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", payment.id, payment.tg_id,
                       host::format_minor_units(payment.amount_minor), payment.payment_system,
                       payment.created_at);
  }
  return kExitOk;
}

}  // namespace app
