#include "app/webhook_commands.hpp"

#include <iostream>
#include <ctime>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/subcommands.hpp"
#include "app/commands.hpp"
#include "app/webhook_secret.hpp"
#include "operator_session.hpp"
#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"

namespace app {

namespace asio = boost::asio;
using framework::transport::BotApiClient;

namespace {

std::string format_time(std::int64_t unix_time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(static_cast<std::time_t>(unix_time)));
}

// Runs one exchange with Telegram on a client of its own: kExitOk, or kExitFailure with
// Telegram's refusal on `err`. Anything else (Telegram unreachable) is thrown.
template <class Exchange>
int with_telegram(const Settings& settings, std::string_view method, std::ostream& err,
                  Exchange exchange) {
  OperatorSession session(settings, SessionDatabase::none);
  try {
    session.run(exchange(session.client()));
  } catch (const framework::TelegramError& error) {
    err << fmt::format("Telegram refused {}: {}\n", method,
                       redact_token(error.what(), settings.bot_token));
    return kExitFailure;
  }
  return kExitOk;
}

asio::awaitable<void> set_on(BotApiClient& client, framework::transport::SetWebhookParams params) {
  co_await client.set_webhook(std::move(params));
}

asio::awaitable<void> delete_on(BotApiClient& client,
                                framework::transport::DeleteWebhookParams params) {
  co_await client.delete_webhook(std::move(params));
}

asio::awaitable<void> read_info(BotApiClient& client, framework::types::WebhookInfo& info) {
  info = co_await client.get_webhook_info();
}

}  // namespace

std::vector<std::string> bot_update_types() {
  return {"message", "callback_query", "pre_checkout_query"};
}

int set_webhook(const Settings& settings, const WebhookSetOptions& options, std::ostream& out,
                std::ostream& err) {
  // A URL `run` would refuse would leave the updates going where no bot can serve them.
  check_webhook_url(options.url, "URL");
  framework::transport::SetWebhookParams params{.url = options.url,
                                                .secret_token = webhook_secret(settings),
                                                .allowed_updates = bot_update_types(),
                                                .max_connections = options.max_connections};
  if (options.drop_pending_updates) params.drop_pending_updates = true;
  const int code = with_telegram(settings, "setWebhook", err, [&](BotApiClient& client) {
    return set_on(client, std::move(params));
  });
  if (code != kExitOk) return code;
  out << fmt::format("The webhook is set to {}, with the secret {}", options.url,
                     settings.webhook_secret ? "from WEBHOOK_SECRET"
                                             : "derived from the bot token");
  if (options.drop_pending_updates) out << "; the pending updates were dropped";
  out << '\n';
  return kExitOk;
}

int delete_webhook(const Settings& settings, bool drop_pending_updates, std::ostream& out,
                   std::ostream& err) {
  framework::transport::DeleteWebhookParams params;
  if (drop_pending_updates) params.drop_pending_updates = true;
  const int code = with_telegram(settings, "deleteWebhook", err,
                                 [&](BotApiClient& client) { return delete_on(client, params); });
  if (code != kExitOk) return code;
  out << "The webhook is deleted; the updates wait for getUpdates (stars-bot run without WEBHOOK_URL)";
  if (drop_pending_updates) out << "; the pending updates were dropped";
  out << '\n';
  return kExitOk;
}

int print_webhook_info(const Settings& settings, std::ostream& out, std::ostream& err) {
  framework::types::WebhookInfo info;
  const int code = with_telegram(settings, "getWebhookInfo", err,
                                 [&](BotApiClient& client) { return read_info(client, info); });
  if (code == kExitOk) out << format_webhook_info(info);
  return code;
}

std::string format_webhook_info(const framework::types::WebhookInfo& info) {
  std::string text;
  if (info.url.empty()) {
    text += "url: none (no webhook is set: the updates wait for getUpdates)\n";
  } else {
    text += fmt::format("url: {}\n", info.url);
  }
  text += fmt::format("pending_update_count: {}\n", info.pending_update_count);
  if (info.last_error_date || info.last_error_message) {
    const std::string when = info.last_error_date ? format_time(*info.last_error_date)
                                                  : std::string("at an unknown time");
    text +=
        fmt::format("last_error: {}: {}\n", when, info.last_error_message.value_or("(no message)"));
  } else {
    text += "last_error: none\n";
  }
  if (info.last_synchronization_error_date) {
    text += fmt::format("last_synchronization_error: {}\n",
                        format_time(*info.last_synchronization_error_date));
  }
  text += info.max_connections ? fmt::format("max_connections: {}\n", *info.max_connections)
                               : std::string("max_connections: none\n");
  text += fmt::format("ip_address: {}\n", info.ip_address.value_or("none"));
  if (info.allowed_updates) {
    text += fmt::format("allowed_updates: {}\n", fmt::join(*info.allowed_updates, ", "));
  } else if (!info.url.empty()) {
    text += "allowed_updates: Telegram's default\n";
  }
  if (info.has_custom_certificate) text += "has_custom_certificate: yes\n";
  return text;
}

namespace {

struct WebhookCommandOptions {
  CLI::App* set = nullptr;
  WebhookSetOptions set_options;
  int max_connections = 0;
  CLI::Option* max_connections_option = nullptr;
  CLI::App* delete_ = nullptr;
  bool delete_drop_pending = false;
};

}  // namespace

Subcommand add_webhook_command(CLI::App& cli) {
  CLI::App* webhook = cli.add_subcommand(
      "webhook",
      "Where Telegram delivers the updates, for every replica at once: set, delete or info.\n"
      "The secret is WEBHOOK_SECRET's, or derived from the bot token; it is never printed");
  webhook->require_subcommand(1);
  const auto options = std::make_shared<WebhookCommandOptions>();
  options->set = webhook->add_subcommand(
      "set", "Register URL as the webhook, with the bot's secret and the update types it handles");
  options->set
      ->add_option("URL", options->set_options.url,
                   "The public address Telegram posts to (WEBHOOK_URL)")
      ->required();
  options->max_connections_option =
      options->set
          ->add_option("--max-connections", options->max_connections,
                       "Deliveries Telegram keeps open at once (Telegram's default: 40)")
          ->check(CLI::Range(1, 100));
  options->set->add_flag("--drop-pending-updates", options->set_options.drop_pending_updates,
                         "Drop the updates Telegram has not delivered yet");
  options->delete_ = webhook->add_subcommand(
      "delete", "Remove the webhook: the updates wait for long polling (run without WEBHOOK_URL)");
  options->delete_->add_flag("--drop-pending-updates", options->delete_drop_pending,
                             "Drop the updates Telegram has not delivered yet");
  webhook->add_subcommand("info", "Print the webhook: url, pending updates, the last delivery "
                                  "error and its date, max_connections, ip_address");
  return {.command = webhook, .run = [options](const Settings& settings) {
            if (options->set->parsed()) {
              WebhookSetOptions set_options = options->set_options;
              if (options->max_connections_option->count() > 0) {
                set_options.max_connections = options->max_connections;
              }
              return set_webhook(settings, set_options, std::cout, std::cerr);
            }
            if (options->delete_->parsed()) {
              return delete_webhook(settings, options->delete_drop_pending, std::cout, std::cerr);
            }
            return print_webhook_info(settings, std::cout, std::cerr);
          }};
}

}  // namespace app
