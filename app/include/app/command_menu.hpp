#pragma once

// The bot's command menu in the Telegram clients: /start, /paysupport and /terms. Set at start,
// and only when Telegram's list differs, so that replicas started together do not all rewrite it.

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/transport/api_client.hpp"
#include "framework/types.hpp"

namespace app {

// The menu, in the order the clients show it, with Russian descriptions.
std::vector<framework::types::BotCommand> bot_commands();

// Reads the bot's default menu (getMyCommands) and sets bot_commands() (setMyCommands) when it
// differs. Returns whether it set it. Throws what the client throws.
boost::asio::awaitable<bool> update_command_menu(framework::transport::BotApiClient& client);

}  // namespace app
