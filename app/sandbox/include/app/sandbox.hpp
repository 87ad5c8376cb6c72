#pragma once

// `sandbox`: the bot and the Bot API emulator in one process, with a chat in the terminal. A
// person plays one user: the bot's messages are printed as they arrive and change, the buttons of
// the newest message that has some are numbered to be pressed by typing #N, invoices are paid
// through the emulator's pre-checkout, and free text (an amount too) goes to the bot as the
// user's message. On a terminal the typed line is edited with libedit (history included). Lines
// that come from a script (--script) or a pipe are printed as "> LINE" and each waits for the
// bot to answer the one before, so that a session replays as it was typed. Output is plain
// lines. `sandbox --web` shows the chats on a local page instead.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "app/subcommand.hpp"

namespace app {

// The emulator accepts only this token; it never reaches Telegram.
inline constexpr const char* kSandboxToken = "100200300:SANDBOX-local-only";
inline constexpr const char* kSandboxDatabase = "sandbox.db";

struct SandboxOptions {
  std::int64_t user_id = 1001;
  std::string user_name = "Вы";
  std::filesystem::path log_file = "sandbox.log";
  // How long the bot may take from start to its first getUpdates.
  std::chrono::seconds start_timeout{30};
  // Lines typed before standard input is read (--script FILE).
  std::optional<std::filesystem::path> script;
  // How long a line from a script or a pipe waits for the bot's answer before the next goes.
  std::chrono::seconds answer_timeout{10};
};

// The settings as `run` reads them, except that the database is sandbox.db in the working
// folder unless DATABASE_URL or the file's database_url names one: a sandbox must not write
// into the production database by default. Throws SettingsError.
Settings load_sandbox_settings(const std::optional<std::filesystem::path>& file,
                               const Environment& environment);

// Runs the sandbox on options.script and then standard input and output until `quit`, end of
// input, Ctrl-C or SIGTERM (taken by the sandbox, which then stops the bot), or the bot stopping
// on its own. The bot token, Bot API URL and webhook settings are replaced by the emulator's; bot
// logs go to options.log_file. Throws SettingsError for a script that cannot be read. Returns the
// bot's exit code.
int run_sandbox(Settings settings, const SandboxOptions& options = {});

struct WebSandboxOptions {
  // Where the page is served: a loopback address unless allow_remote (--allow-remote).
  std::string listen = "127.0.0.1:8088";
  bool allow_remote = false;
  std::filesystem::path log_file = "sandbox.log";
  std::chrono::seconds start_timeout{30};
};

// `sandbox --web`: the same bot and emulator, with a page that shows the chats of a few users as
// Telegram does (messages, buttons, invoices to pay, a text box) beside an operator's panel (the
// user's balance, the payments, the credited amounts per day). The page's address is printed at
// start; requests must name it (its Host header) as "localhost" or an IP address. Runs until
// Ctrl-C or SIGTERM; standard input is not read. Throws SettingsError for an address it must not
// or cannot listen on. Returns the bot's exit code.
int run_web_sandbox(Settings settings, const WebSandboxOptions& options = {});

// `sandbox [--web | --script FILE]`, read with the sandbox's settings.
Subcommand add_sandbox_command(CLI::App& cli);

}  // namespace app
