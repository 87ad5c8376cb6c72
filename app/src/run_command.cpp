#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "bot_api_client.hpp"
#include "bot_assembly.hpp"
#include "bot_process.hpp"
#include "server_not_reachable.hpp"
#include "update_sources.hpp"

namespace app {

namespace {

// Webhook mode when WEBHOOK_URL is set, else long polling (getUpdates).
int serve(const Settings& settings, const RunOptions& options) {
  boost::asio::io_context context;
  const BotParts parts = build_bot(context, settings);
  const auto source =
      settings.webhook_url
          ? make_webhook_source(*parts.client, *parts.runner, settings)
          : make_polling_source(*parts.client, *parts.runner, options.delete_webhook);
  return run_until_stopped(context, parts, *source, settings, options.stop);
}

}  // namespace

int run_bot(const Settings& settings, const RunOptions& options) {
  require_bot_token(settings);
  try {
    return serve(settings, options);
  } catch (const ServerNotReachable& error) {
    return exit_not_reachable(error.what());
  }
}

}  // namespace app
