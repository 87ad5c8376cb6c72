#pragma once

// What the terminal and the web sandbox set up alike: the emulator that is the bot's Telegram,
// the settings that point the bot at it, and the wait for the bot to start.

#include <chrono>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "bot_thread.hpp"
#include "emulator/emulator.hpp"

namespace app::sandbox {

// The emulator's options: the sandbox's token and bot, and update ids after the last session's.
emulator::EmulatorOptions emulator_options();

// The bot's token, Bot API URL and webhook replaced by the emulator's.
void point_at_emulator(Settings& settings, const emulator::Emulator& emulator);

// The database as the person named it; a PostgreSQL URL is not shown, it may carry a password.
std::string database_name(const Settings& settings);

// Until the bot polls, or stops trying. Empty when it polls; else why it did not start.
std::optional<std::string> wait_until_polling(const emulator::Emulator& emulator,
                                              const BotThread& bot, std::chrono::seconds timeout);

// "Ctrl-C" for SIGINT, "SIGTERM", as a person at the terminal gave it.
std::string stop_reason(std::optional<int> signal_number);

// What the sandbox says when the bot ended without being asked to.
std::string stopped_by_itself(const BotThread& bot, const std::string& log_file);

}  // namespace app::sandbox
