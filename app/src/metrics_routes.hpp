#pragma once

// What the metrics server answers: /metrics (the bot's metrics, the inbox's counts read at most a
// second before) and /healthz (200 "ok" when the database answered a read within the last second
// and the Bot API looks reachable, else 503 with the reason on one line).

#include <memory>

#include "app/bot_metrics.hpp"
#include "framework/inbox.hpp"
#include "metrics_server.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

Routes metrics_routes(std::shared_ptr<host::Database> database,
                      std::shared_ptr<framework::Inbox> inbox, std::shared_ptr<BotMetrics> metrics);

}  // namespace app
