// A getUpdates answer the real bot process cannot read as a whole, because one update in it
// cannot be read (a lone UTF-16 surrogate escape in a user's text): the bot fetches its updates
// again one at a time, skips only that one, and handles everything around it.

#include <signal.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kUser = 5401;

class UnreadableInputTest : public BotTest {};

// The offset of the bot's last getUpdates.
std::int64_t last_offset(const emulator::Emulator& emulator) {
  const auto polls = emulator.requests("getUpdates");
  if (polls.empty()) return 0;
  const auto* offset = polls.back().params.if_contains("offset");
  return offset != nullptr && offset->is_int64() ? offset->as_int64() : 0;
}

TEST_F(UnreadableInputTest, OnlyTheUpdateThatCannotBeReadIsSkippedFromItsAnswer) {
  constexpr std::int64_t kOtherUser = 5402;
  add_user(kUser);
  add_user(kOtherUser);
  start_bot();
  const emulator::Message screen = start(kOtherUser);
  // Stopped, so that the next three updates wait for the next start and come in one answer.
  ASSERT_EQ(stop_bot(), 0) << bot_log();
  const std::int64_t first_id = last_offset(emulator_);  // the confirmation's offset
  ASSERT_GT(first_id, 0);

  // A payment (of an invoice of the bot's, paid while it was away), a text that cannot be read
  // and a press.
  emulator_.pay_altered_invoice(kUser, "500_stars", 250);
  emulator_.send_unreadable_text(kOtherUser);
  const std::string pressed = emulator_.press_button(kOtherUser, screen.message_id, "pay");
  start_bot();

  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_TRUE(
      emulator_.wait_for([&] { return emulator_.callback_answer(pressed).has_value(); }, kWait))
      << "the press was not answered\n"
      << bot_log();
  wait_text(kOtherUser, screen.message_id, kChooseMethod);
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_TRUE(bot_->running());
  ASSERT_EQ(stop_bot(), 0) << bot_log();

  const std::string log = bot_log();
  EXPECT_THAT(log, HasSubstr(" error Skipping update " + std::to_string(first_id + 1) +
                             ": it came in a getUpdates answer that cannot be read"))
      << log;
  for (const std::int64_t id : {first_id, first_id + 2}) {
    EXPECT_THAT(log, Not(HasSubstr("Skipping update " + std::to_string(id) + ":"))) << log;
  }
  const CommandResult inbox = stars_bot({"inbox"});
  EXPECT_THAT(inbox.out, HasSubstr("unreadable: 1\n")) << inbox.out;
}

}  // namespace
}  // namespace e2e
