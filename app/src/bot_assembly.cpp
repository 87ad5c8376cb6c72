#include "bot_assembly.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/host_screens.hpp"
#include "app/payment_methods.hpp"
#include "app/support.hpp"
#include "bot_api_client.hpp"
#include "run_to_end.hpp"
#include "server_not_reachable.hpp"
#include "framework/errors.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/database_errors.hpp"
#include "host/database_url.hpp"
#include "host/install.hpp"
#include "host/open_database.hpp"
#include "host/redis_conversation_storage.hpp"
#include "host/services.hpp"

namespace app {

namespace asio = boost::asio;
using framework::pipeline::Runner;

namespace {

asio::awaitable<void> handle_update(framework::Dispatcher& dispatcher, framework::Bot& bot,
                                    const framework::types::Update& update) {
  // The runner is the error boundary: it tells a failed update from one whose storage failed.
  // The update is the runner's, alive until this completes.
  co_await dispatcher.process_update(bot, update);
}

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
    return host::open_redis_conversation_storage(context.get_executor(), *settings.redis_url,
                                                 options);
  } catch (const host::RedisUnreachable& error) {
    throw ServerNotReachable(fmt::format("REDIS_URL: not reachable yet: {}", error.what()));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("REDIS_URL: {}", error.what()));
  }
}

}  // namespace

BotParts build_bot(asio::io_context& context, const Settings& settings) {
  BotParts parts;
  if (settings.metrics_listen) parts.metrics = std::make_shared<BotMetrics>();
  parts.client = make_bot_api_client(context.get_executor(), settings, parts.metrics);

  try {
    parts.database = host::open_database(settings.database_url, {.transactions = parts.metrics});
  } catch (const host::DatabaseUnreachable& error) {
    throw ServerNotReachable(fmt::format("DATABASE_URL: not reachable yet: {}", error.what()));
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("DATABASE_URL: {}", error.what()));
  }
  check_writable(*parts.database, settings);
  parts.inbox = parts.database->inbox();
  // The charge id of each chat's payment message in hand, from the payment step to the storage.
  const auto charges = std::make_shared<host::ChargesInHand>();
  parts.outbox = std::make_shared<host::NoticeOutbox>(*parts.client, parts.database);
  parts.notifier = std::make_shared<host::PaymentNotifier>(*parts.client, parts.outbox, charges);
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
  if (!settings.support_chat_id && !settings.support_contact) {
    spdlog::warn("Neither SUPPORT_CHAT_ID nor SUPPORT_CONTACT is set: /paysupport cannot tell the "
                 "users how to reach you, which Telegram asks of a bot that sells for Stars");
  }
  SupportDesk support{.paysupport_text = settings.texts.PAYSUPPORT_TEXT,
                      .terms_text = settings.texts.TERMS_TEXT,
                      .support_chat_id = settings.support_chat_id,
                      .support_contact = settings.support_contact};
  const std::vector<host::PaymentMethod> methods = payment_methods();
  host::install(*parts.dispatcher, services, methods,
                make_host_screens(parts.database, services.logger, methods, std::move(support),
                                  parts.metrics));
  // Before the first update: a handler that takes a value the pipeline does not supply.
  parts.dispatcher->check_handlers();

  framework::pipeline::RunnerConfig runner_config{
      .max_concurrent_chats = settings.max_concurrent_chats, .observer = parts.metrics};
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

}  // namespace app
