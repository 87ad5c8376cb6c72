#include "app/commands.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <boost/url/parse.hpp>

#include "app/bot_metrics.hpp"
#include "app/command_menu.hpp"
#include "app/host_port.hpp"
#include "app/host_screens.hpp"
#include "app/open_files.hpp"
#include "app/webhook_commands.hpp"
#include "app/webhook_secret.hpp"
#include "bot_api_client.hpp"
#include "existing_database.hpp"
#include "metrics_routes.hpp"
#include "metrics_server.hpp"
#include "run_to_end.hpp"
#include "framework/claim_guarded_bot.hpp"
#include "framework/dispatcher.hpp"
#include "framework/errors.hpp"
#include "framework/inbox.hpp"
#include "framework/pipeline/polling.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/pipeline/update_source.hpp"
#include "framework/transport/api_client.hpp"
#include "framework/webhook/webhook_server.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/install.hpp"
#include "host/payment_notification.hpp"
#include "host/redis_conversation_storage.hpp"
#include "host/services.hpp"
#include "stars_pay/module.hpp"

namespace app {

namespace asio = boost::asio;
using framework::pipeline::Poller;
using framework::pipeline::Runner;
using framework::transport::BotApiClient;

namespace {

// A server the bot needs could not be reached at start; the text names the setting and why.
class ServerNotReachable : public framework::Error {
public:
  using framework::Error::Error;
};

int exit_not_reachable(std::string_view what) {
  spdlog::error("{}; exiting with code {} so that the service manager starts the bot again", what,
                kExitServerNotReachable);
  return kExitServerNotReachable;
}

asio::awaitable<void> handle_update(framework::Dispatcher& dispatcher, framework::Bot& bot,
                                    const framework::types::Update& update) {
  // The runner is the error boundary: it tells a failed update from one whose storage failed.
  // The update is the runner's, alive until this completes.
  co_await dispatcher.process_update(bot, update);
}

// What serves the updates, however they arrive: the Bot API client, the database with its inbox,
// the dispatcher with the host and the module installed on it (host::install), and the runner
// that feeds the dispatcher from the inbox.
struct BotParts {
  std::shared_ptr<BotMetrics> metrics;  // with METRICS_LISTEN
  std::unique_ptr<BotApiClient> client;
  std::shared_ptr<host::Database> database;
  std::shared_ptr<framework::Inbox> inbox;
  std::shared_ptr<host::PaymentNotifier> notifier;
  std::unique_ptr<framework::Dispatcher> dispatcher;
  // What the handlers send through, when chats are claimed: the client, silenced for a chat
  // whose claim this process lost.
  std::unique_ptr<framework::ClaimGuardedBot> guarded_client;
  std::unique_ptr<Runner> runner;
};

// A database the bot cannot write would take every update and lose every payment in it.
void check_writable(host::Database& database, const Settings& settings) {
  try {
    run_to_end(database.check_writable());
  } catch (const host::DatabaseUnreachable& error) {
    throw ServerNotReachable(fmt::format("DATABASE_URL: not reachable yet: {}", error.what()));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("DATABASE_URL: the database {} cannot be written: {}",
                                    host::DatabaseUrl::parse(settings.database_url).description(),
                                    error.what()));
  }
}

// Logs in to REDIS_URL's server on a connection of its own: a server that cannot be reached, a
// refused password or a missing database stops the bot at start, as an unwritable database does,
// instead of failing every update after it.
asio::awaitable<void> ping_redis(std::string url, host::RedisStorageOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto probe = host::open_redis_conversation_storage(executor, url, std::move(options));
  co_await probe->ping();
}

// The conversations: in the database, where an update run again after a crash finds the state
// it was received in; with REDIS_URL in Redis, where every replica of the bot finds them too.
std::shared_ptr<framework::BaseStorage> open_conversation_storage(asio::io_context& context,
                                                                  const Settings& settings,
                                                                  host::Database& database) {
  if (!settings.redis_url) return database.conversation_storage();
  const host::RedisStorageOptions options{.ttl = settings.conversation_ttl};
  try {
    run_to_end(ping_redis(*settings.redis_url, options));
    return host::open_redis_conversation_storage(context.get_executor(), *settings.redis_url, options);
  } catch (const host::RedisUnreachable& error) {
    throw ServerNotReachable(fmt::format("REDIS_URL: not reachable yet: {}", error.what()));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("REDIS_URL: {}", error.what()));
  }
}

BotParts build_bot(asio::io_context& context, const Settings& settings) {
  BotParts parts;
  if (settings.metrics_listen) parts.metrics = std::make_shared<BotMetrics>();
  parts.client = make_bot_api_client(context.get_executor(), settings, parts.metrics);

  try {
    parts.database =
        host::open_database(settings.database_url, {.transactions = parts.metrics});
  } catch (const host::DatabaseUnreachable& error) {
    throw ServerNotReachable(fmt::format("DATABASE_URL: not reachable yet: {}", error.what()));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("DATABASE_URL: {}", error.what()));
  }
  check_writable(*parts.database, settings);
  parts.inbox = parts.database->inbox();
  // The charge id of each chat's payment message in hand, from the payment step to the storage.
  const auto charges = std::make_shared<host::ChargesInHand>();
  parts.notifier = std::make_shared<host::PaymentNotifier>(*parts.client, parts.database, charges);
  host::HostServices services{.config = settings.config,
                              .database = parts.database,
                              .charges = charges,
                              .texts = settings.texts,
                              .buttons = settings.buttons,
                              .logger = host::Logger(),
                              .notifier = parts.notifier,
                              .payment_events = parts.metrics};
  parts.dispatcher = std::make_unique<framework::Dispatcher>(
      open_conversation_storage(context, settings, *parts.database));
  // The host's screens: /start and the payment-method menu, /paysupport and /terms.
  SupportDesk support{.paysupport_text = settings.texts.PAYSUPPORT_TEXT,
                      .terms_text = settings.texts.TERMS_TEXT,
                      .support_chat_id = settings.support_chat_id};
  host::install(*parts.dispatcher, services, &stars_pay::load_router,
                make_host_screens(parts.database, services.logger, std::move(support),
                                  parts.metrics));
  // Before the first update: a handler that takes a value the pipeline does not supply.
  parts.dispatcher->check_handlers();

  framework::pipeline::RunnerConfig runner_config{.max_concurrent_chats =
                                                     settings.max_concurrent_chats,
                                                 .observer = parts.metrics};
  // On a database other processes can share (PostgreSQL), each chat runs where its claim is
  // held, so that replicas behind one webhook URL keep every chat's updates in order.
  try {
    runner_config.claims = parts.database->chat_claims();
  } catch (const framework::StorageUnavailable& error) {
    throw SettingsError(fmt::format("DATABASE_URL: {}", error.what()));
  }
  framework::Bot* handlers_bot = parts.client.get();
  if (runner_config.claims) {
    spdlog::info("The inbox is shared: each chat's updates run in the process that claims it");
    parts.guarded_client =
        std::make_unique<framework::ClaimGuardedBot>(*parts.client, *runner_config.claims);
    handlers_bot = parts.guarded_client.get();
  }
  auto handler = [dispatcher = parts.dispatcher.get(),
                  bot = handlers_bot](const framework::types::Update& update) {
    return handle_update(*dispatcher, *bot, update);
  };
  parts.runner = std::make_unique<Runner>(context.get_executor(), *parts.inbox, std::move(handler),
                                          runner_config);
  return parts;
}

// How the updates arrive once the token is known to work: the framework's sources, with the
// bot's own rules for a webhook set elsewhere. check() throws SettingsError where this process
// must not take the updates.
using framework::pipeline::UpdateSource;

// Long polling. getUpdates is refused while a webhook is set; removing it would take the
// updates away from whoever serves it (a fleet of replicas), so that is done only when asked.
class PollingSource final : public UpdateSource {
public:
  PollingSource(BotApiClient& client, Runner& runner, bool delete_webhook)
      : client_(client), poller_(client, runner), delete_webhook_(delete_webhook) {}

  asio::awaitable<void> check() override {
    const framework::types::WebhookInfo info = co_await client_.get_webhook_info();
    if (info.url.empty()) co_return;
    if (!delete_webhook_) {
      throw SettingsError(fmt::format(
          "a webhook is set ({}): Telegram delivers the updates there and refuses getUpdates. "
          "Start with `stars-bot run --delete-webhook` to remove it and poll, set WEBHOOK_URL to "
          "serve it, or remove it with `stars-bot webhook delete`",
          info.url));
    }
    webhook_to_delete_ = info.url;
  }
  asio::awaitable<void> prepare() override {
    if (!webhook_to_delete_) co_return;
    co_await client_.delete_webhook();
    spdlog::warn("Deleted the webhook to {} (--delete-webhook); the updates come by getUpdates now",
                 *webhook_to_delete_);
  }
  asio::awaitable<void> receive() override { co_await poller_.run(); }
  void stop() override { poller_.stop(); }
  [[nodiscard]] std::string description() const override { return "long polling"; }

private:
  BotApiClient& client_;
  Poller poller_;
  bool delete_webhook_;
  std::optional<std::string> webhook_to_delete_;
};

// WEBHOOK_LISTEN (HOST:PORT, checked by the settings; an IPv6 host in brackets) and the path of
// WEBHOOK_URL, to which Telegram posts.
framework::webhook::WebhookConfig listen_config(const Settings& settings,
                                                std::size_t max_connections) {
  HostPort listen = split_host_port(settings.webhook_listen).value();

  const auto url = boost::urls::parse_absolute_uri(*settings.webhook_url);
  std::string path = url ? std::string(url->encoded_path()) : std::string();
  if (path.empty()) path = "/";
  return {.address = std::move(listen.host),
          .port = listen.port,
          .path = std::move(path),
          .max_connections = max_connections};
}

// Raises the open-files limit as far as it goes and gives the webhook's cap on connections:
// WEBHOOK_MAX_CONNECTIONS, or what the limit leaves room for.
std::size_t webhook_connection_cap(const Settings& settings) {
  const std::size_t open_files = raise_open_files_limit();
  const std::size_t connections =
      settings.webhook_max_connections.value_or(webhook_connections_for(open_files));
  if (connections >= open_files) {
    spdlog::warn("WEBHOOK_MAX_CONNECTIONS is {}, not below the open-files limit of {}: a flood of "
                 "connections could leave the bot no file to open",
                 connections, open_files);
  }
  spdlog::info("The webhook takes up to {} connections (open-files limit {})", connections,
               open_files);
  return connections;
}

// The update types the bot handles that a webhook set elsewhere does not ask Telegram for.
std::vector<std::string> missing_update_types(const framework::types::WebhookInfo& info) {
  std::vector<std::string> missing;
  if (!info.allowed_updates) return missing;  // Telegram's default has them all
  for (auto& type : bot_update_types()) {
    if (std::find(info.allowed_updates->begin(), info.allowed_updates->end(), type) ==
        info.allowed_updates->end()) {
      missing.push_back(std::move(type));
    }
  }
  return missing;
}

// Webhook mode, safe for several replicas behind one URL: each serves with the same secret
// (webhook_secret.hpp), sets the webhook only when none is set, and never moves one that points
// elsewhere, nor removes its own at stop (the other replicas still serve it).
class WebhookSource final : public UpdateSource {
public:
  WebhookSource(BotApiClient& client, Runner& runner, const Settings& settings)
      : client_(client), runner_(runner), url_(*settings.webhook_url),
        secret_from_settings_(settings.webhook_secret.has_value()),
        config_(listen_config(settings, webhook_connection_cap(settings))) {
    config_.secret_token = webhook_secret(settings);
  }

  asio::awaitable<void> check() override {
    const framework::types::WebhookInfo info = co_await client_.get_webhook_info();
    if (info.url.empty()) {
      set_webhook_ = true;
      co_return;
    }
    if (info.url != url_) {
      throw SettingsError(fmt::format(
          "WEBHOOK_URL is {}, but Telegram delivers the updates to {}: another deployment may "
          "be serving them, and this bot does not move them. Move the webhook here with "
          "`stars-bot webhook set {}` (or remove it with `stars-bot webhook delete`), then start "
          "again",
          url_, info.url, url_));
    }
    spdlog::info("The webhook is already set to {}; leaving it as it is (it must have been set "
                 "with this bot's secret, {})",
                 url_, secret_description());
    if (const auto missing = missing_update_types(info); !missing.empty()) {
      spdlog::warn("The webhook does not ask Telegram for {}, which the bot handles; "
                   "`stars-bot webhook set {}` asks for them",
                   fmt::join(missing, ", "), url_);
    }
  }

  asio::awaitable<void> prepare() override {
    // Listening before setWebhook: Telegram's first delivery finds the port open, and a port
    // already taken stops the bot before the webhook is moved here.
    server_.emplace(client_.get_executor(), config_, runner_);
    if (!set_webhook_) co_return;
    framework::transport::SetWebhookParams params{.url = url_,
                                                  .secret_token = config_.secret_token,
                                                  .allowed_updates = bot_update_types()};
    co_await client_.set_webhook(std::move(params));
    spdlog::info("No webhook was set; set it to {}, with the secret {}", url_,
                 secret_description());
  }
  asio::awaitable<void> receive() override { co_await server_->run(); }
  void stop() override {
    if (server_) server_->stop();
  }
  [[nodiscard]] std::string description() const override { return "webhook"; }

private:
  [[nodiscard]] const char* secret_description() const {
    return secret_from_settings_ ? "from WEBHOOK_SECRET" : "derived from the bot token";
  }

  BotApiClient& client_;
  Runner& runner_;
  std::string url_;
  bool secret_from_settings_;
  framework::webhook::WebhookConfig config_;
  bool set_webhook_ = false;
  std::optional<framework::webhook::WebhookServer> server_;
};

// The bot's whole life once everything is built: check the token, point Telegram at the
// source of updates, then receive until stopped.
class BotProcess {
public:
  BotProcess(asio::io_context& context, const BotParts& parts, UpdateSource& source,
             const Settings& settings, std::stop_token stop)
      : context_(context), client_(*parts.client), notifier_(*parts.notifier),
        runner_(*parts.runner), source_(source), signals_(context, SIGINT, SIGTERM),
        stop_(std::move(stop)), bot_api_url_(settings.bot_api_url) {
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
                   asio::bind_cancellation_slot(
                       startup_cancel_.slot(), [this](std::exception_ptr failure, int exit_code) {
                         exit_code_ = finish(failure, exit_code);
                         signals_.cancel();
                         if (metrics_server_) metrics_server_->stop();
                       }));
    // After the spawn, so that a stop asked for already lands behind the start; on the event
    // loop, like a signal.
    const std::stop_callback on_stop(stop_, [this] {
      asio::post(context_, [this] { on_signal(std::nullopt); });
    });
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
      co_return exit_not_reachable(
          fmt::format("the Bot API at {} is not reachable yet: {}", bot_api_url_, *unreachable));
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
    co_await (receive_until_stopped() && runner_.run());
    spdlog::info("Bot stopped");
    co_return kExitOk;
  }

  // The sources stop first, so that nothing new arrives while the runner drains.
  asio::awaitable<void> receive_until_stopped() {
    co_await source_.receive();
    runner_.stop();
  }

  // Credits whose notice a crash or a failed send left behind.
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

  asio::awaitable<void> send_pending_notices() {
    std::optional<std::string> failure;
    try {
      co_await notifier_.send_pending();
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
  host::PaymentNotifier& notifier_;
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

// Webhook mode: Telegram posts the updates to WEBHOOK_URL, which reaches this process on
// WEBHOOK_LISTEN (directly from a local Bot API server, else through a TLS-terminating proxy).
int run_webhook(const Settings& settings, const RunOptions& options) {
  asio::io_context context;
  const BotParts parts = build_bot(context, settings);
  WebhookSource source(*parts.client, *parts.runner, settings);
  BotProcess process(context, parts, source, settings, options.stop);
  return process.run();
}

// Long polling: the bot asks Telegram for the updates (getUpdates).
int run_polling(const Settings& settings, const RunOptions& options) {
  asio::io_context context;
  const BotParts parts = build_bot(context, settings);
  PollingSource source(*parts.client, *parts.runner, options.delete_webhook);
  BotProcess process(context, parts, source, settings, options.stop);
  return process.run();
}

}  // namespace

int run_bot(const Settings& settings, const RunOptions& options) {
  require_bot_token(settings);
  try {
    return settings.webhook_url ? run_webhook(settings, options) : run_polling(settings, options);
  } catch (const ServerNotReachable& error) {
    return exit_not_reachable(error.what());
  }
}

int print_balance(const Settings& settings, std::int64_t tg_id, std::ostream& out,
                  std::ostream& err) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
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
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const auto payments = run_to_end(database->list_payments(tg_id));
  for (const auto& payment : payments) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", payment.id, payment.tg_id,
                       host::format_minor_units(payment.amount_minor), payment.payment_system,
                       payment.created_at);
  }
  return kExitOk;
}

namespace {

// "45s", "3m12s", "2h05m", "3d04h": the two largest units tell how late an update is.
std::string format_age(std::chrono::system_clock::duration age) {
  const std::int64_t total = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  if (total < 86400) return fmt::format("{}h{:02}m", total / 3600, total / 60 % 60);
  return fmt::format("{}d{:02}h", total / 86400, total / 3600 % 24);
}

// "2026-12-21 01:29:27", as the payments' created_at.
std::string format_utc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(time));
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(seconds));
}

// An error text may span lines (or hold tabs); each entry stays on one line of its columns.
std::string one_line(std::string text) {
  std::replace_if(text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; },
                  ' ');
  return text;
}

}  // namespace

int print_inbox(const Settings& settings, std::size_t failures, std::ostream& out,
                std::ostream& /*err*/, std::chrono::system_clock::time_point now) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const auto inbox = database->inbox();
  const framework::InboxCounts counts = run_to_end(inbox->counts());
  out << fmt::format("pending: {}\ndone: {}\nfailed: {}\nunreadable: {}\n", counts.pending,
                     counts.done, counts.failed, counts.unreadable);

  if (!counts.oldest_pending) {
    out << "oldest pending: none\n";
  } else {
    out << fmt::format("oldest pending: {} ago (update {})\n", format_age(now - *counts.oldest_pending),
                       counts.oldest_pending_update_id.value_or(0));
  }

  if (failures == 0) return kExitOk;
  out << "update_id\tstate\tattempts\treceived_at\terror\n";
  for (const auto& entry : run_to_end(inbox->recent_failures(failures))) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", entry.update_id, framework::to_string(entry.state),
                       entry.attempts, format_utc(entry.received_at),
                       one_line(entry.last_error.value_or("")));
  }
  return kExitOk;
}

int copy_database(const Settings& settings, const std::string& to_url, std::ostream& out,
                  std::ostream& err) {
  std::optional<host::DatabaseUrl> target;
  try {
    target = host::DatabaseUrl::parse(to_url);
  } catch (const host::DatabaseError& error) {
    throw SettingsError(fmt::format("--to {}", error.what()));
  }
  const auto source = open_existing_database(settings);
  // Read first: a source that cannot be read leaves the target as it was.
  host::DatabaseContents contents = run_to_end(source->read_contents());
  const framework::InboxCounts inbox = run_to_end(source->inbox()->counts());

  std::shared_ptr<host::Database> destination;
  try {
    destination = host::open_database(to_url);
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("--to: {}", error.what()));
  }
  const std::string counted =
      fmt::format("{} users, {} balances, {} payments, {} keys and {} payment notices",
                  contents.users.size(), contents.balances.size(), contents.payments.size(),
                  contents.keys.size(), contents.notices.size());
  try {
    run_to_end(destination->load_contents(std::move(contents)));
  } catch (const host::DatabaseError& error) {
    err << "nothing was copied into " << target->description() << ": " << error.what() << '\n';
    return kExitFailure;
  }
  out << "Copied " << counted << " into " << target->description() << ".\n";
  if (inbox.pending > 0) {
    err << inbox.pending
        << " update(s) still pending in the inbox were not copied: start the bot once more on "
           "the old database to handle them\n";
  }
  return kExitOk;
}

}  // namespace app
