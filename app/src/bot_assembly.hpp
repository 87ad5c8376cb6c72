#pragma once

// What serves the updates, however they arrive, built from the settings: the Bot API client,
// the database with its inbox, the dispatcher with the host and the module installed on it
// (host::install), and the runner that feeds the dispatcher from the inbox.

#include <memory>

#include <boost/asio/io_context.hpp>

#include "app/bot_metrics.hpp"
#include "app/settings.hpp"
#include "framework/claim_guarded_bot.hpp"
#include "framework/dispatcher.hpp"
#include "framework/inbox.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/transport/api_client.hpp"
#include "host/notice_outbox.hpp"
#include "host/payment_notification.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

struct BotParts {
  std::shared_ptr<BotMetrics> metrics;  // with METRICS_LISTEN
  std::unique_ptr<framework::transport::BotApiClient> client;
  std::shared_ptr<host::Database> database;
  std::shared_ptr<framework::Inbox> inbox;
  std::shared_ptr<host::NoticeOutbox> outbox;
  std::shared_ptr<host::PaymentNotifier> notifier;
  std::unique_ptr<framework::Dispatcher> dispatcher;
  // What the handlers send through, when chats are claimed: the client, silenced for a chat
  // whose claim this process lost.
  std::unique_ptr<framework::ClaimGuardedBot> guarded_client;
  std::unique_ptr<framework::pipeline::Runner> runner;
};

// Opens the database and checks that it can be written, logs in to Redis when REDIS_URL is set,
// and checks the handlers' values before the first update. Throws SettingsError for a setting
// that cannot be used and ServerNotReachable for a server that cannot be reached yet.
BotParts build_bot(boost::asio::io_context& context, const Settings& settings);

}  // namespace app
