#include "framework/keyboard.hpp"

#include "framework/errors.hpp"

namespace framework {

namespace {
void check_one_action(const types::InlineKeyboardButton& button) {
  const int actions = static_cast<int>(button.callback_data.has_value()) +
                      static_cast<int>(button.url.has_value()) +
                      static_cast<int>(button.pay.value_or(false));
  if (actions != 1) {
    throw Error("inline keyboard button \"" + button.text +
                "\" must have exactly one of callback_data, url and pay");
  }
}
}  // namespace

InlineKeyboardBuilder& InlineKeyboardBuilder::row(types::InlineKeyboardButton button) {
  check_one_action(button);
  rows_.push_back({std::move(button)});
  return *this;
}

InlineKeyboardBuilder& InlineKeyboardBuilder::row(types::InlineKeyboardButton first,
                                                  types::InlineKeyboardButton second) {
  check_one_action(first);
  check_one_action(second);
  rows_.push_back({std::move(first), std::move(second)});
  return *this;
}

types::InlineKeyboardMarkup InlineKeyboardBuilder::as_markup() const { return {rows_}; }

}  // namespace framework
