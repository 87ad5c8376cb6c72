#include "terminal_commands.hpp"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/refunds.hpp"
#include "chat_text.hpp"
#include "payment.hpp"

namespace app::sandbox {

std::vector<std::string> help_lines() {
  return {
      "Commands:",
      "  TEXT      send TEXT to the bot as your message (/start included)",
      "  #N        press button N of the newest message with buttons, shown as [#N]",
      "  NUMBER    a number alone is text: the amount, when the bot asks for one",
      "  'TEXT     send TEXT as it is, even #N or one of these words",
      "  pay       pay the newest invoice (pre-checkout, then the payment, as in Telegram)",
      "  balance   your balance in the bot's database",
      "  refund C  refund the payment with charge id C, as `stars-bot refund C` (the operator's)",
      "  # NOTE    nothing: a note, for scripts",
      "  help      this list",
      "  quit      stop the sandbox (end of input, Ctrl-D, too)",
      "Lines from --script FILE or a pipe each wait for the bot's answer to the one before.",
  };
}

bool TerminalCommands::handle(std::string_view typed) {
  const std::string line = trimmed(typed);
  if (line.empty()) return true;
  if (line.front() == '\'') {
    const std::string text = trimmed(std::string_view(line).substr(1));
    if (!text.empty()) send_text(text);
    return true;
  }
  if (line == "#" || line.starts_with("# ")) return true;  // a note
  if (line == "quit" || line == "exit") return false;
  if (line == "help") {
    terminal_.print(help_lines());
  } else if (line == "balance") {
    show_balance();
  } else if (line == "pay") {
    pay_newest_invoice();
  } else if (line.starts_with("refund ")) {
    refund(trimmed(std::string_view(line).substr(7)));
  } else if (const auto number = button_number(line)) {
    press(*number);
  } else {
    send_text(line);
  }
  return true;
}

void TerminalCommands::send_text(const std::string& text) {
  try {
    screen_.record_sent(emulator_.send_text(options_.user_id, text), text);
  } catch (const std::invalid_argument& refused) {
    terminal_.print(fmt::format("Not sent: {}.", refused.what()));
  }
}

// "#N": the number of a button. A bare number is never one: it is the amount the bot asks for,
// and a button of an older message must not take it.
std::optional<int> TerminalCommands::button_number(const std::string& line) {
  if (line.size() < 2 || line.size() > 7 || line.front() != '#' ||
      line.find_first_not_of("0123456789", 1) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoi(line.substr(1));
}

void TerminalCommands::press(int number) {
  screen_.refresh();  // the numbers as the chat has them now, not as last printed
  const auto numbered = screen_.button(number);
  if (!numbered) {
    terminal_.print(fmt::format("No button is shown as [#{}].", number));
    return;
  }
  press(*numbered);
}

void TerminalCommands::press(const NumberedButton& numbered) {
  const emulator::InlineButton& button = numbered.button;
  if (button.pay) {
    pay(numbered.message_id);
    return;
  }
  if (button.url) {
    terminal_.print(fmt::format("This button opens {} (outside the sandbox).", *button.url));
    return;
  }
  if (!button.callback_data) {
    terminal_.print(fmt::format("The sandbox cannot press a {} button.", button.kind));
    return;
  }
  terminal_.print(fmt::format("{}: [{}]", options_.user_name, button.text));
  try {
    screen_.expect_answer(
        emulator_.press_button(options_.user_id, numbered.message_id, *button.callback_data));
  } catch (const std::invalid_argument&) {  // its message went, or changed, since the look
    terminal_.print("That button is gone.");
  }
}

void TerminalCommands::pay_newest_invoice() {
  const auto invoice = screen_.latest_invoice();
  if (!invoice) {
    terminal_.print("There is no invoice to pay.");
    return;
  }
  pay(invoice->message_id);
}

void TerminalCommands::pay(std::int64_t message_id) {
  const auto message = emulator_.message(options_.user_id, message_id);
  if (message && message->invoice) {
    terminal_.print(fmt::format("{}: paying «{}», {}", options_.user_name, message->invoice->title,
                                stars(message->invoice->total_amount, message->invoice->currency)));
  }
  terminal_.print(pay_invoice(emulator_, options_.user_id, message_id).text);
}

void TerminalCommands::refund(std::string charge_id) {
  std::ostringstream out;
  std::ostringstream err;
  try {
    const RefundOptions refund_options{.charge_id = std::move(charge_id)};
    refund_payment(settings_, refund_options, out, err);
    terminal_.print(fmt::format("Refund: {}", trimmed(out.str() + err.str())));
  } catch (const std::exception& error) {
    terminal_.print(fmt::format("Refund: failed: {}.", error.what()));
  }
}

void TerminalCommands::show_balance() {
  std::ostringstream out;
  std::ostringstream err;
  try {
    if (print_balance(settings_, options_.user_id, out, err) == kExitOk) {
      terminal_.print(fmt::format("Balance: {} ₽", trimmed(out.str())));
    } else {
      terminal_.print(fmt::format("Balance: none yet ({}).", trimmed(err.str())));
    }
  } catch (const std::exception& error) {
    terminal_.print(fmt::format("Balance: cannot read the database: {}.", error.what()));
  }
}

}  // namespace app::sandbox
