#include <iostream>
#include <memory>

#include <CLI/CLI.hpp>
#include <boost/asio/io_context.hpp>

#include "app/commands.hpp"
#include "app/subcommands.hpp"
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

Subcommand add_run_command(CLI::App& cli) {
  CLI::App* run = cli.add_subcommand(
      "run",
      "Serve the bot until SIGINT or SIGTERM: by webhook when WEBHOOK_URL is set (setting it\n"
      "only when no webhook is set; refusing when one is set to another URL), else by long\n"
      "polling (refusing while a webhook is set, unless --delete-webhook)");
  run->footer(
      "How the updates arrive is chosen by WEBHOOK_URL (webhook_url in the file):\n"
      "  unset: long polling (getUpdates);\n"
      "  set:   webhook mode. WEBHOOK_URL is the public https address given to Telegram (http only\n"
      "         for a loopback host); the bot listens on WEBHOOK_LISTEN (default 127.0.0.1:8080,\n"
      "         behind a proxy that terminates TLS) at WEBHOOK_URL's path, and checks the secret\n"
      "         WEBHOOK_SECRET (default: derived from BOT_TOKEN, the same for every replica).\n"
      "Going back to polling takes the webhook's removal: `stars-bot webhook delete`, or\n"
      "`stars-bot run --delete-webhook` without WEBHOOK_URL.\n"
      "Exit codes: 0 stopped by a signal; 2 a setting to fix (a bad value, a refused token or\n"
      "login, a webhook set elsewhere); 75 Telegram, PostgreSQL or Redis not reachable yet at\n"
      "start (start it again later); 1 another error.");
  const auto options = std::make_shared<RunOptions>();
  run->add_flag("--delete-webhook", options->delete_webhook,
                "Long polling: remove a webhook that is set, instead of refusing to start");
  return {.command = run,
          .run = [options](const Settings& settings) { return run_bot(settings, *options); }};
}

}  // namespace app
