#pragma once

// The person's side of the terminal chat: one typed line at a time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/sandbox.hpp"
#include "app/settings.hpp"
#include "chat_screen.hpp"
#include "emulator/emulator.hpp"
#include "terminal.hpp"

namespace app::sandbox {

// The commands, as the banner and `help` list them.
std::vector<std::string> help_lines();

class TerminalCommands {
public:
  TerminalCommands(emulator::Emulator& emulator, Terminal& terminal, ChatScreen& screen,
                   const Settings& settings, const SandboxOptions& options)
      : emulator_(emulator), terminal_(terminal), screen_(screen), settings_(settings),
        options_(options) {}

  // False for quit.
  bool handle(std::string_view typed);

  void send_text(const std::string& text);

private:
  static std::optional<int> button_number(const std::string& line);
  void press(int number);
  void press(const NumberedButton& numbered);
  void pay_newest_invoice();
  void pay(std::int64_t message_id);
  void refund(std::string charge_id);
  void show_balance();

  emulator::Emulator& emulator_;
  Terminal& terminal_;
  ChatScreen& screen_;
  const Settings& settings_;
  const SandboxOptions& options_;
};

}  // namespace app::sandbox
