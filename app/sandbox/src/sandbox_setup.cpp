#include "sandbox_setup.hpp"

#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/sandbox.hpp"
#include "host/database_url.hpp"

namespace app::sandbox {

emulator::EmulatorOptions emulator_options() {
  emulator::EmulatorOptions options;
  options.token = kSandboxToken;
  options.bot_first_name = "Stars Sandbox Bot";
  options.bot_username = "stars_sandbox_bot";
  // Each session's update ids come after the last session's, as Telegram's would: the bot keeps
  // the ids it has handled in sandbox.db.
  options.first_update_id = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  return options;
}

void point_at_emulator(Settings& settings, const emulator::Emulator& emulator) {
  settings.bot_token = kSandboxToken;
  settings.bot_api_url = emulator.base_url();
  // The emulator is the bot's whole world; a webhook would point out of it.
  settings.webhook_url.reset();
}

std::string database_name(const Settings& settings) {
  const auto url = host::DatabaseUrl::parse(settings.database_url);
  if (url.engine != host::DatabaseUrl::Engine::sqlite) return url.description();
  if (url.target == ":memory:") return url.target;
  // In full: "sandbox.db" alone leaves the reader guessing which folder it is in.
  return std::filesystem::absolute(url.target).lexically_normal().string();
}

// The emulator's waits wake on its own changes only, so the thread's end is looked at between
// short ones.
std::optional<std::string> wait_until_polling(const emulator::Emulator& emulator,
                                              const BotThread& bot, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto polling = [&] { return !emulator.requests("getUpdates").empty(); };
  while (std::chrono::steady_clock::now() < deadline && !bot.finished()) {
    if (emulator.wait_for(polling, std::chrono::milliseconds(100))) return std::nullopt;
  }
  if (!bot.finished()) return "it has not polled for updates yet";
  if (!bot.failure().empty()) return bot.failure();
  return fmt::format("exit code {}", bot.exit_code());
}

std::string stop_reason(std::optional<int> signal_number) {
  if (signal_number == SIGINT) return "Ctrl-C";
  if (signal_number == SIGTERM) return "SIGTERM";
  return "A signal";
}

std::string stopped_by_itself(const BotThread& bot, const std::string& log_file) {
  return fmt::format("The bot stopped by itself (exit code {}{}); see {}.", bot.exit_code(),
                     bot.failure().empty() ? "" : ": " + bot.failure(), log_file);
}

}  // namespace app::sandbox
