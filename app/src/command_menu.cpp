/*
 * Reads the command menu Telegram holds and replaces it only when it differs from the fixed list
 * built here; request errors pass to the caller.
 */
#include "app/command_menu.hpp"

#include <utility>

namespace app {

std::vector<framework::types::BotCommand> bot_commands() {
  return {{.command = "start", .description = "Главный экран и баланс"},
          {.command = "paysupport", .description = "Поддержка по платежам"},
          {.command = "terms", .description = "Условия"}};
}

boost::asio::awaitable<bool> update_command_menu(framework::transport::BotApiClient& client) {
  std::vector<framework::types::BotCommand> wanted = bot_commands();
  const std::vector<framework::types::BotCommand> current = co_await client.get_my_commands();
  // Vector equality depends on order: the same three commands rearranged count as a change and are
  // sent again.
  if (current == wanted) co_return false;
  framework::transport::SetMyCommandsParams params{.commands = std::move(wanted)};
  co_await client.set_my_commands(std::move(params));
  co_return true;
}

}  // namespace app
