// A top-up tried in a supergroup the bot is a member of: the module is kept to private chats,
// where the chat is the user, so the group is never invoiced or credited; the user is sent to
// the private chat, where the same top-up goes through as usual.

#include <cctype>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kUser = 5301;
constexpr std::int64_t kGroup = -1005301;
const std::string kPrivateChatOnly = "Пополнить баланс можно только в личном чате с ботом: ";

class GroupChatTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
    emulator_.add_group(kGroup, "Друзья");
  }

  emulator::Message next_group_message() {
    auto message = emulator_.wait_for_bot_message(kGroup, kWait);
    if (!message) fail("no new bot message in the group");
    return *message;
  }
};

TEST_F(GroupChatTest, ACommandAddressedToAnotherBotIsLeftToThatBot) {
  start_bot();
  emulator_.send_group_text(kGroup, kUser, "/start@OtherBot");
  emulator_.send_group_text(kGroup, kUser, "/paysupport@OtherBot");
  // The group's updates are handled in order: had either been taken, its answer would come first.
  std::string own = emulator_.options().bot_username;
  for (auto& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  emulator_.send_group_text(kGroup, kUser, "/start@" + own);
  const emulator::Message screen = next_group_message();
  ASSERT_TRUE(screen.text && screen.text->starts_with(kWelcome)) << screen.text.value_or("");
  EXPECT_EQ(emulator_.messages(kGroup).size(), 4u) << "three commands and one answer";
}

TEST_F(GroupChatTest, ATopUpInAGroupLinksToThePrivateChatWhereItGoesThrough) {
  start_bot();

  // In the group: the host's screens as anywhere, then the Stars button.
  emulator_.send_group_text(kGroup, kUser, "/start");
  const emulator::Message screen = next_group_message();
  ASSERT_TRUE(screen.text && screen.text->starts_with(kWelcome)) << screen.text.value_or("");
  emulator_.press_group_button(kGroup, kUser, screen.message_id, "pay");
  wait_text(kGroup, screen.message_id, kChooseMethod);
  const std::string pressed =
      emulator_.press_group_button(kGroup, kUser, screen.message_id, "pay_stars");

  const emulator::Message answer = next_group_message();
  EXPECT_EQ(answer.text, kPrivateChatOnly + "https://t.me/" + emulator_.options().bot_username);
  EXPECT_TRUE(
      emulator_.wait_for([&] { return emulator_.callback_answer(pressed).has_value(); }, kWait))
      << "the button's spinner is stopped";
  EXPECT_EQ(emulator_.message(kGroup, screen.message_id)->text, kChooseMethod)
      << "the group's screen is not turned into the module's menu";
  EXPECT_TRUE(emulator_.requests("sendInvoice").empty());

  // In the private chat the whole top-up, credited to the user.
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(balance_of(kUser), "500.00");

  const CommandResult group_balance = stars_bot({"balance", "--", std::to_string(kGroup)});
  EXPECT_EQ(group_balance.exit_code, 1) << "the group is not a user";
  EXPECT_THAT(group_balance.err, HasSubstr("is not stored"));
  EXPECT_EQ(stop_bot(), 0) << bot_log();
}

}  // namespace
}  // namespace e2e
