#pragma once

// The bot's whole life once everything is built: check the token, point Telegram at the source
// of updates, send what a previous run left, then receive until SIGINT, SIGTERM or a stop asked
// for, and drain. The metrics server, with METRICS_LISTEN, serves from the start.

#include <stop_token>

#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "bot_assembly.hpp"
#include "framework/pipeline/update_source.hpp"

namespace app {

// Runs `context` until the bot has stopped; the process's exit code (kExitOk after a stop,
// kExitBadSetting for a refused token or a webhook set elsewhere, kExitServerNotReachable when
// Telegram cannot be reached at start). Throws SettingsError when METRICS_LISTEN cannot be
// listened on.
int run_until_stopped(boost::asio::io_context& context, const BotParts& parts,
                      framework::pipeline::UpdateSource& source, const Settings& settings,
                      std::stop_token stop);

}  // namespace app
