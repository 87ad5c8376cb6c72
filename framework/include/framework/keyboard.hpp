#pragma once

#include <vector>

#include "framework/types.hpp"

namespace framework {

// Builds an inline keyboard row by row. as_markup() can be called any number of times; each call
// gives the keyboard of all rows added so far.
class InlineKeyboardBuilder {
public:
  // Appends one row; throws framework::Error for a button without exactly one action.
  InlineKeyboardBuilder& row(types::InlineKeyboardButton button);
  InlineKeyboardBuilder& row(types::InlineKeyboardButton first, types::InlineKeyboardButton second);

  [[nodiscard]] types::InlineKeyboardMarkup as_markup() const;

private:
  std::vector<std::vector<types::InlineKeyboardButton>> rows_;
};

}  // namespace framework
