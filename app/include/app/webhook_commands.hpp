#pragma once

// `stars-bot webhook set|delete|info`: the operator's hold on where Telegram delivers the bot's
// updates. `run` never moves a webhook it did not set; these do, once, for every replica.
// Each returns the process's exit code: kExitFailure, with Telegram's reason on `err`, when
// Telegram refuses. None of them prints the webhook's secret.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "framework/types.hpp"

namespace app {

// The update types the bot handles, asked of Telegram whenever a webhook is set.
[[nodiscard]] std::vector<std::string> bot_update_types();

struct WebhookSetOptions {
  std::string url;
  std::optional<int> max_connections;  // 1 to 100; none: Telegram's default (40)
  bool drop_pending_updates = false;
};

// setWebhook with the secret every replica serves with (webhook_secret.hpp) and the bot's
// update types.
int set_webhook(const Settings& settings, const WebhookSetOptions& options, std::ostream& out,
                std::ostream& err);

// deleteWebhook: the updates wait for getUpdates again (`run` without WEBHOOK_URL).
int delete_webhook(const Settings& settings, bool drop_pending_updates, std::ostream& out,
                   std::ostream& err);

// getWebhookInfo, one field a line (format_webhook_info).
int print_webhook_info(const Settings& settings, std::ostream& out, std::ostream& err);

// "url: ...", "pending_update_count: ...", "last_error: ...", "max_connections: ...",
// "ip_address: ...", "allowed_updates: ...", one a line; what Telegram left out is "none".
[[nodiscard]] std::string format_webhook_info(const framework::types::WebhookInfo& info);

}  // namespace app
