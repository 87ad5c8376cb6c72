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

// Buttons are shown as "[#N] label" and pressed by typing #N: a bare number is text, since the
// amount the bot asks for is typed as one. Each update compares the chat as the emulator has it now with what was printed before and
// gives the lines to print: new bot messages, edited ones again marked as edited, deleted ones
// marked as deleted, and payments. Buttons take the lowest numbers not held by another message
// still shown, so every button on screen stays pressable for as long as its message lives and
// numbers stay small.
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
  std::string star_price_;
  std::map<std::int64_t, Shown> shown_;  // by message id
  std::set<std::int64_t> seen_;          // every message id ever shown or recorded
  std::map<int, NumberedButton> buttons_;
};

}  // namespace app
