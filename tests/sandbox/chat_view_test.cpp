// The sandbox's picture of a chat: what it prints as messages come, change and go, and which
// button each number presses.

#include "app/sandbox/chat_view.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

emulator::InlineButton callback(std::string text, std::string data) {
  return {.text = std::move(text), .kind = "callback_data", .callback_data = std::move(data)};
}

emulator::InlineButton pay_button() { return {.text = "⭐ Оплатить", .kind = "pay", .pay = true}; }

emulator::Message bot_message(std::int64_t id, std::string text,
                              emulator::InlineKeyboard keyboard = {}) {
  emulator::Message message{.message_id = id, .chat_id = 1001, .sender = emulator::Sender::bot};
  message.text = std::move(text);
  if (!keyboard.empty()) message.keyboard = std::move(keyboard);
  return message;
}

emulator::Message user_text(std::int64_t id, std::string text) {
  emulator::Message message{.message_id = id, .chat_id = 1001, .sender = emulator::Sender::user};
  message.text = std::move(text);
  return message;
}

class ChatViewTest : public ::testing::Test {
protected:
  [[nodiscard]] std::optional<std::string> data_of(int number) const {
    const auto button = view_.button(number);
    if (!button) return std::nullopt;
    return button->button.callback_data;
  }

  ChatView view_{"Вы", "2 ₽"};
};

TEST_F(ChatViewTest, NewEditedAndDeletedMessagesAreMarkedAndTheirButtonsFollow) {
  const emulator::Message screen =
      bot_message(2, "Hello\nBalance: 0", {{callback("Top up", "pay"), callback("Help", "help")}});
  EXPECT_THAT(view_.update({user_text(1, "/start"), screen}),
              ElementsAre("bot: Hello", "     Balance: 0", "     [#1] Top up   [#2] Help"));
  EXPECT_EQ(data_of(2), "help");
  EXPECT_THAT(view_.update({user_text(1, "/start"), screen}), IsEmpty()) << "nothing changed";

  const emulator::Message methods = bot_message(2, "Choose", {{callback("Stars", "pay_stars")}});
  EXPECT_THAT(view_.update({user_text(1, "/start"), methods}),
              ElementsAre("bot (edited): Choose", "     [#1] Stars"));
  EXPECT_EQ(data_of(1), "pay_stars");
  EXPECT_EQ(data_of(2), std::nullopt) << "a button the edit removed still presses";

  EXPECT_THAT(view_.update({}), ElementsAre("Вы (deleted): /start", "bot (deleted): Choose"));
  EXPECT_EQ(data_of(1), std::nullopt);
}

TEST_F(ChatViewTest, SentTextDeletedBeforeAnyLookIsShownDeletedOnce) {
  view_.record_sent(user_text(7, "300"));
  const emulator::Message invoice_stand_in = bot_message(8, "Invoice");
  EXPECT_THAT(view_.update({invoice_stand_in}), ElementsAre("Вы (deleted): 300", "bot: Invoice"));
  view_.record_sent(user_text(7, "300"));  // recorded late, after the look that saw it go
  EXPECT_THAT(view_.update({invoice_stand_in}), IsEmpty());
}

// #1 is the first button of the newest message that has buttons: older ones lose their numbers
// to it, and get them back, said so, when it goes.
TEST_F(ChatViewTest, NewestMessageWithButtonsHoldsTheNumbersAndGivesThemBackWhenItGoes) {
  const emulator::Message menu =
      bot_message(1, "Menu", {{callback("A", "a")}, {callback("B", "b")}});
  const emulator::Message note = bot_message(2, "Note", {{callback("C", "c")}});
  EXPECT_THAT(view_.update({menu, note}),
              ElementsAre("bot: Menu", "     [A]", "     [B]", "bot: Note", "     [#1] C"));
  EXPECT_EQ(data_of(1), "c");
  EXPECT_EQ(data_of(2), std::nullopt) << "a button of an older message";

  const emulator::Message next = bot_message(3, "Next", {{callback("D", "d"), callback("E", "e")}});
  EXPECT_THAT(view_.update({menu, note, next}), ElementsAre("bot: Next", "     [#1] D   [#2] E"));
  EXPECT_EQ(data_of(1), "d");
  EXPECT_EQ(view_.button(2)->message_id, 3);

  const emulator::Message done = bot_message(4, "Done");
  EXPECT_THAT(view_.update({menu, note, done}),
              ElementsAre("bot (deleted): Next", "bot: Done",
                          "     (the numbers are for «Note» again:)", "     [#1] C"));
  EXPECT_EQ(data_of(1), "c");

  const emulator::Message menu_edited = bot_message(1, "Menu 2", {{callback("F", "f")}});
  EXPECT_THAT(view_.update({menu_edited, note, done}),
              ElementsAre("bot (edited): Menu 2", "     [F]"));
  EXPECT_EQ(data_of(1), "c") << "an edit of an older message takes no numbers";
}

TEST_F(ChatViewTest, InvoiceShowsItsPriceAndPayActionAndPaymentIsShownAsTheUsers) {
  emulator::Message invoice = bot_message(4, "", {{pay_button()}, {callback("Back", "back")}});
  invoice.text.reset();
  invoice.invoice = emulator::Invoice{.title = "Top-up 500",
                                      .description = "Top-up of 500",
                                      .payload = "500_stars",
                                      .currency = "XTR",
                                      .total_amount = 250,
                                      .prices = {{"XTR", 250}}};
  EXPECT_THAT(view_.update({invoice}),
              ElementsAre("bot: 🧾 Invoice: Top-up 500", "     Top-up of 500",
                          "     Price: 250 ⭐ (2 ₽ per ⭐)", "     [#1] ⭐ Оплатить",
                          "     [#2] Back", "     (type #1 or pay to pay it)"));
  ASSERT_TRUE(view_.latest_invoice().has_value());
  EXPECT_EQ(view_.latest_invoice()->message_id, 4);
  EXPECT_TRUE(view_.button(1)->button.pay);

  emulator::Message paid{.message_id = 5, .chat_id = 1001, .sender = emulator::Sender::user};
  paid.successful_payment = emulator::SuccessfulPayment{.currency = "XTR", .total_amount = 250};
  EXPECT_THAT(view_.update({invoice, paid}), ElementsAre("Вы: paid 250 ⭐"));

  EXPECT_THAT(view_.update({paid}), ElementsAre("bot (deleted): invoice «Top-up 500»"));
  EXPECT_FALSE(view_.latest_invoice().has_value());
}

}  // namespace
}  // namespace app
