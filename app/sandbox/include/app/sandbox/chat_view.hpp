#pragma once

// The terminal's picture of one chat of the sandbox, as plain lines.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emulator/types.hpp"

namespace app {

// A button as pressed by its number.
struct NumberedButton {
  std::int64_t message_id = 0;
  emulator::InlineButton button;
};

// Buttons are pressed by typing #N: a bare number is text, since the amount the bot asks for is
// typed as one. Each update compares the chat as the emulator has it now with what was printed
// before and gives the lines to print: new bot messages, edited ones again marked as edited,
// deleted ones marked as deleted, and payments.
//
// The numbers belong to one message at a time: the newest bot message that shows buttons, whose
// buttons are printed as "[#1] label", "[#2] label", row by row. So #1 is always the first button
// of the newest such message, whatever came before. A message printed while a newer one holds the
// numbers (an older message edited) shows its buttons as "[label]", without numbers. When the
// numbers go back to an older message (the newer one was deleted, or lost its buttons), a line
// says so; numbers never press a button of a message that was not printed.
class ChatView {
public:
  // `star_price`: what one Star costs ("2 ₽"), shown beside an invoice's price in Stars; none
  // when empty.
  explicit ChatView(std::string user_name, std::string star_price = {})
      : user_name_(std::move(user_name)), star_price_(std::move(star_price)) {}

  // `messages`: the chat now, deleted messages left out, in the order they were sent.
  std::vector<std::string> update(const std::vector<emulator::Message>& messages);

  // A message the user has just sent. The bot may delete it (a typed amount, say) before the
  // next look at the chat; known from here, its deletion is still shown.
  void record_sent(emulator::Message message);

  // Button `number` (from 1) of the message that holds the numbers.
  [[nodiscard]] std::optional<NumberedButton> button(int number) const;
  // The newest invoice still in the chat.
  [[nodiscard]] std::optional<emulator::Message> latest_invoice() const;

private:
  void render(const emulator::Message& message, const char* mark,
              std::vector<std::string>& lines) const;
  void keyboard_lines(const emulator::Message& message, std::vector<std::string>& lines) const;

  std::string user_name_;
  std::string star_price_;
  std::map<std::int64_t, emulator::Message> shown_;  // by message id
  std::set<std::int64_t> seen_;                      // every message id ever shown or recorded
  std::optional<std::int64_t> numbered_;             // the message whose buttons have the numbers
};

}  // namespace app
