#pragma once

// How the updates arrive once the token is known to work: the framework's sources, with the
// bot's own rules for a webhook set elsewhere. Their check() throws SettingsError where this
// process must not take the updates.

#include <memory>

#include "app/settings.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/pipeline/update_source.hpp"
#include "framework/transport/api_client.hpp"

namespace app {

// Long polling (getUpdates); with `delete_webhook` (--delete-webhook) it removes a webhook it
// finds set instead of refusing to start.
std::unique_ptr<framework::pipeline::UpdateSource> make_polling_source(
    framework::transport::BotApiClient& client, framework::pipeline::Runner& runner,
    bool delete_webhook);

// Webhook mode: Telegram posts the updates to WEBHOOK_URL, which reaches this process on
// WEBHOOK_LISTEN (directly from a local Bot API server, else through a TLS-terminating proxy).
std::unique_ptr<framework::pipeline::UpdateSource> make_webhook_source(
    framework::transport::BotApiClient& client, framework::pipeline::Runner& runner,
    const Settings& settings);

}  // namespace app
