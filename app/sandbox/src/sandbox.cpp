#include "app/sandbox.hpp"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "bot_answer.hpp"
#include "bot_thread.hpp"
#include "chat_screen.hpp"
#include "chat_text.hpp"
#include "emulator/emulator.hpp"
#include "sandbox_setup.hpp"
#include "stop_signals.hpp"
#include "terminal.hpp"
#include "terminal_commands.hpp"

namespace app {

Settings load_sandbox_settings(const std::optional<std::filesystem::path>& file,
                               const Environment& environment) {
  Settings settings = load_settings(file, environment);
  const auto variable = environment("DATABASE_URL");
  bool named = variable && !variable->empty();
  // load_settings has read the file without complaint, so it parses.
  if (!named && file) named = toml::parse_file(file->string()).contains("database_url");
  if (!named) settings.database_url = std::string("sqlite:") + kSandboxDatabase;
  return settings;
}

namespace {

std::vector<std::string> script_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) throw SettingsError(fmt::format("--script {}: cannot be read", path.string()));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

int run_sandbox(Settings settings, const SandboxOptions& options) {
  const std::vector<std::string> script =
      options.script ? script_lines(*options.script) : std::vector<std::string>{};
  sandbox::StopSignals signals;  // before the emulator's and the bot's threads start
  configure_file_logging(settings.log_level, options.log_file);

  emulator::Emulator emulator(sandbox::emulator_options());
  emulator.start();
  emulator::User user{.id = options.user_id,
                      .first_name = options.user_name,
                      .username = "sandbox_user",
                      .language_code = "ru"};
  emulator.add_user(std::move(user));
  sandbox::point_at_emulator(settings, emulator);

  sandbox::Terminal terminal(std::cout);
  std::vector<std::string> banner{
      "stars-bot sandbox: the bot runs here against a Bot API emulator in this process.",
      "No real Telegram and no real Stars: nothing leaves this machine, nothing is charged.",
      fmt::format("You are user {} «{}». Database: {}; bot log: {}.", options.user_id,
                  options.user_name, sandbox::database_name(settings), options.log_file.string()),
  };
  for (auto& line : sandbox::help_lines()) banner.push_back(std::move(line));
  terminal.print(banner);

  sandbox::ChatScreen screen(emulator, terminal, options.user_id, options.user_name,
                             sandbox::star_price(settings.config.RUB_TO_XTR));
  sandbox::BotThread bot(settings);
  if (const auto failure = sandbox::wait_until_polling(emulator, bot, options.start_timeout)) {
    terminal.print(
        fmt::format("The bot did not start ({}); see {}.", *failure, options.log_file.string()));
    bot.stop();
    emulator.stop();
    return bot.exit_code() == kExitOk ? kExitFailure : bot.exit_code();
  }

  std::jthread watcher([&](const std::stop_token& stop) {
    try {
      while (!stop.stop_requested()) {
        emulator.wait_for(
            [&] {
              screen.refresh();
              return stop.stop_requested();
            },
            std::chrono::milliseconds(250));
      }
    } catch (const std::exception& error) {
      terminal.print(fmt::format("The chat view stopped: {}", error.what()));
    }
  });

  sandbox::TerminalCommands commands(emulator, terminal, screen, settings, options);
  // Lines not typed at a terminal wait for the bot's answer to the line before, so that a
  // script or a pipe replays a session as a person would type it, who reads before typing on.
  const bool typed_at_terminal = ::isatty(STDIN_FILENO) == 1;
  sandbox::BotAnswer answer(emulator, settings);
  std::string stopping = "Stopping the bot…";
  // False when a stop signal came meanwhile.
  const auto await_answer = [&] {
    const auto outcome = answer.wait(options.answer_timeout, signals.descriptor());
    screen.refresh();
    if (outcome == sandbox::BotAnswer::Outcome::timed_out) {
      terminal.print(fmt::format("(The bot has not answered in {} s; going on.)",
                                 options.answer_timeout.count()));
    }
    return outcome != sandbox::BotAnswer::Outcome::interrupted;
  };
  // False to stop: `quit`, or a stop signal while waiting.
  const auto run_line = [&](const std::string& line, bool paced) {
    if (paced && !sandbox::trimmed(line).empty()) terminal.print("> " + line);
    if (!commands.handle(line)) return false;
    return !paced || await_answer();
  };

  terminal.print(fmt::format("{}: /start", options.user_name));
  commands.send_text("/start");
  bool going = (script.empty() && typed_at_terminal) || await_answer();
  for (const std::string& line : script) {
    if (!going || bot.finished()) break;
    going = run_line(line, true);
  }
  // Lines typed at a terminal are edited; printed lines go above the one being typed.
  if (going && typed_at_terminal && ::isatty(STDOUT_FILENO) == 1) terminal.edit_lines("> ");

  sandbox::InputLines input(signals.descriptor(), terminal);
  std::string line;
  while (going) {
    if (bot.finished()) {
      terminal.stop_editing();
      terminal.print(sandbox::stopped_by_itself(bot, options.log_file.string()));
      break;
    }
    const sandbox::InputLines::Status status = input.next(line, std::chrono::milliseconds(200));
    if (status == sandbox::InputLines::Status::idle) continue;
    if (status == sandbox::InputLines::Status::signal) break;
    if (status == sandbox::InputLines::Status::end) break;
    going = run_line(line, !typed_at_terminal);
  }
  terminal.stop_editing();
  if (const auto signal_number = signals.take()) {
    stopping = fmt::format("{}: stopping the bot…", sandbox::stop_reason(signal_number));
  }

  if (!bot.finished()) terminal.print(stopping);
  bot.stop();
  watcher.request_stop();
  watcher.join();
  screen.refresh();  // what the bot sent while stopping
  emulator.stop();
  terminal.print("Sandbox stopped.");
  return bot.exit_code();
}

}  // namespace app
