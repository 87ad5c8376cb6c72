// `stars-bot sandbox --web`: the sandbox's chats on a local page instead of the terminal.

#include "app/sandbox.hpp"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "bot_thread.hpp"
#include "emulator/emulator.hpp"
#include "sandbox_setup.hpp"
#include "stop_signals.hpp"
#include "web_address.hpp"
#include "web_chats.hpp"
#include "web_server.hpp"

namespace app {

namespace {

// Several users, so that chats side by side and each chat's own order can be watched.
std::vector<sandbox::WebUser> web_users() {
  return {{.id = 1001, .name = "Вы"}, {.id = 1002, .name = "Анна"}, {.id = 1003, .name = "Борис"}};
}

std::string page_address(const sandbox::ListenAddress& address, unsigned short port) {
  const bool v6 = address.host.find(':') != std::string::npos;
  return fmt::format("http://{}{}{}:{}/", v6 ? "[" : "", address.host, v6 ? "]" : "", port);
}

}  // namespace

int run_web_sandbox(Settings settings, const WebSandboxOptions& options) {
  const sandbox::ListenAddress address =
      sandbox::parse_listen_address(options.listen, options.allow_remote);
  sandbox::StopSignals signals;  // before the emulator's and the bot's threads start
  configure_file_logging(settings.log_level, options.log_file);

  emulator::Emulator emulator(sandbox::emulator_options());
  emulator.start();
  const std::vector<sandbox::WebUser> users = web_users();
  for (const auto& web_user : users) {
    emulator::User user{.id = web_user.id,
                        .first_name = web_user.name,
                        .username = fmt::format("sandbox_user_{}", web_user.id),
                        .language_code = "ru"};
    emulator.add_user(std::move(user));
  }
  sandbox::point_at_emulator(settings, emulator);

  sandbox::WebChats chats(emulator, settings, users);
  std::optional<sandbox::WebServer> server;
  try {
    server.emplace(chats, address);
  } catch (const boost::system::system_error& error) {
    // Asio's own text names a header file and a function: the user needs the address and why.
    emulator.stop();
    throw SettingsError(
        fmt::format("--listen: cannot listen on {}: {}", options.listen, error.code().message()));
  }

  sandbox::BotThread bot(settings);
  if (const auto failure = sandbox::wait_until_polling(emulator, bot, options.start_timeout)) {
    std::cout << fmt::format("The bot did not start ({}); see {}.\n", *failure,
                             options.log_file.string());
    bot.stop();
    emulator.stop();
    return bot.exit_code() == kExitOk ? kExitFailure : bot.exit_code();
  }
  server->start();
  for (const auto& user : users) emulator.send_text(user.id, "/start");

  std::cout
      << fmt::format(
             "stars-bot sandbox: the bot runs here against a Bot API emulator in this process.\n"
             "No real Telegram and no real Stars: nothing leaves this machine, nothing is "
             "charged.\nDatabase: {}; bot log: {}.\n"
             "Open {} in a browser. Ctrl-C stops the sandbox.\n",
             sandbox::database_name(settings), options.log_file.string(),
             page_address(address, server->port()))
      << std::flush;

  std::string stopping;
  for (;;) {
    if (bot.finished()) {
      std::cout << sandbox::stopped_by_itself(bot, options.log_file.string()) << '\n';
      break;
    }
    if (const auto signal_number = signals.wait(200)) {
      stopping = fmt::format("{}: stopping the bot…", sandbox::stop_reason(signal_number));
      break;
    }
  }
  if (!stopping.empty()) std::cout << stopping << '\n' << std::flush;
  server->stop();
  bot.stop();
  emulator.stop();
  std::cout << "Sandbox stopped.\n" << std::flush;
  return bot.exit_code();
}

}  // namespace app
