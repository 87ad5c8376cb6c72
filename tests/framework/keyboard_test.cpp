#include "framework/keyboard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.hpp"

namespace framework::tests {
namespace {

using Button = types::InlineKeyboardButton;
using Rows = std::vector<std::vector<Button>>;

Button callback(std::string text, std::string data) {
  return Button{.text = std::move(text), .callback_data = std::move(data)};
}

TEST(InlineKeyboardBuilderTest, RowsOfOneOrTwoButtonsKeepTheirOrder) {
  const Button pay{.text = "Pay 500", .pay = true};
  const Button site{.text = "Site", .url = "https://example.org"};
  const Button first = callback("100", "stars_amount|100");
  const Button second = callback("500", "stars_amount|500");
  const Button back = callback("Back", "back");

  InlineKeyboardBuilder builder;
  builder.row(pay).row(first, second).row(site).row(back);

  EXPECT_EQ(builder.as_markup().inline_keyboard, (Rows{{pay}, {first, second}, {site}, {back}}));
}

TEST(InlineKeyboardBuilderTest, EmptyBuilderGivesNoRows) {
  EXPECT_TRUE(InlineKeyboardBuilder().as_markup().inline_keyboard.empty());
}

TEST(InlineKeyboardBuilderTest, AsMarkupCanBeCalledAgainAfterMoreRows) {
  const Button a = callback("A", "a");
  const Button b = callback("B", "b");
  const Button c = callback("C", "c");

  InlineKeyboardBuilder builder;
  builder.row(a);
  const auto first = builder.as_markup();
  EXPECT_EQ(builder.as_markup(), first);

  builder.row(b, c);
  const auto second = builder.as_markup();

  EXPECT_EQ(first.inline_keyboard, (Rows{{a}}));
  EXPECT_EQ(second.inline_keyboard, (Rows{{a}, {b, c}}));
}

TEST(InlineKeyboardBuilderTest, ButtonNeedsExactlyOneAction) {
  struct Case {
    const char* what;
    Button button;
    bool accepted;
  };
  const std::string site = "https://example.org";
  const Case cases[] = {
      {"callback only", {.text = "x", .callback_data = "x"}, true},
      {"url only", {.text = "x", .url = site}, true},
      {"pay only", {.text = "x", .pay = true}, true},
      {"no action", {.text = "x"}, false},
      {"pay false counts as none", {.text = "x", .pay = false}, false},
      {"callback and url", {.text = "x", .callback_data = "x", .url = site}, false},
      {"callback and pay", {.text = "x", .callback_data = "x", .pay = true}, false},
      {"url and pay", {.text = "x", .url = site, .pay = true}, false},
  };
  const Button valid = callback("ok", "ok");
  for (const auto& [what, button, accepted] : cases) {
    SCOPED_TRACE(what);
    InlineKeyboardBuilder builder;
    if (accepted) {
      EXPECT_NO_THROW(builder.row(button));
      EXPECT_NO_THROW(builder.row(button, valid));
      EXPECT_NO_THROW(builder.row(valid, button));
      EXPECT_EQ(builder.as_markup().inline_keyboard.size(), 3U);
    } else {
      EXPECT_THROW(builder.row(button), Error);
      EXPECT_THROW(builder.row(button, valid), Error);
      EXPECT_THROW(builder.row(valid, button), Error);
      // A refused row leaves nothing behind, not even its valid half.
      EXPECT_TRUE(builder.as_markup().inline_keyboard.empty());
    }
  }
}

}  // namespace
}  // namespace framework::tests
