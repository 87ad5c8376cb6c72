#pragma once

// `sandbox`: the bot and the Bot API emulator in one process, with a chat in the terminal. A
// person plays one user: the bot's messages are printed as they arrive and change, inline
// buttons are numbered to be pressed by number, invoices are paid through the emulator's
// pre-checkout, and free text goes to the bot as the user's message. Output is plain lines, so
// that it works through a pipe as well as on a terminal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "emulator/types.hpp"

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
};

// The settings as `run` reads them, except that the database is sandbox.db in the working
// folder unless DATABASE_URL or the file's database_url names one: a sandbox must not write
// into the production database by default. Throws SettingsError.
Settings load_sandbox_settings(const std::optional<std::filesystem::path>& file,
                               const Environment& environment);

// Runs the sandbox on standard input and output until `quit`, end of input, or the bot
// stopping on its own (SIGINT, SIGTERM). The bot token, Bot API URL and webhook settings are
// replaced by the emulator's; bot logs go to options.log_file. Returns the bot's exit code.
int run_sandbox(Settings settings, const SandboxOptions& options = {});

// A button as pressed by its number.
struct NumberedButton {
  std::int64_t message_id = 0;
  emulator::InlineButton button;
};

// The terminal's picture of one chat. Each update compares the chat as the emulator has it now
// with what was printed before and gives the lines to print: new bot messages, edited ones
// again marked as edited, deleted ones marked as deleted, and payments. Buttons take the lowest
// numbers not held by another message still shown, so every button on screen stays pressable
// for as long as its message lives and numbers stay small.
class ChatView {
public:
  explicit ChatView(std::string user_name) : user_name_(std::move(user_name)) {}

  // `messages`: the chat now, deleted messages left out, in the order they were sent.
  std::vector<std::string> update(const std::vector<emulator::Message>& messages);

  // A message the user has just sent. The bot may delete it (a typed amount, say) before the
  // next look at the chat; known from here, its deletion is still shown.
  void record_sent(emulator::Message message);

  [[nodiscard]] std::optional<NumberedButton> button(int number) const;
  // The newest invoice still in the chat.
  [[nodiscard]] std::optional<emulator::Message> latest_invoice() const;

private:
  struct Shown {
    emulator::Message message;
    std::vector<int> numbers;  // of its buttons, row by row
  };

  void render(Shown& shown, const char* mark, std::vector<std::string>& lines);
  void release_numbers(Shown& shown);
  int take_number();

  std::string user_name_;
  std::map<std::int64_t, Shown> shown_;  // by message id
  std::set<std::int64_t> seen_;          // every message id ever shown or recorded
  std::map<int, NumberedButton> buttons_;
};

}  // namespace app
