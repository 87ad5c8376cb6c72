// A getUpdates answer the real bot process cannot read: once may be damage on the way, so it
// asks again; the second time at the same offset it is the updates themselves, which would stop
// every update behind them for ever. The bot skips them, says so for each, and goes on.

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

constexpr std::int64_t kUser = 5401;

class UnreadableInputTest : public BotTest {};

// The offset of the bot's last getUpdates.
std::int64_t last_offset(const emulator::Emulator& emulator) {
  const auto polls = emulator.requests("getUpdates");
  if (polls.empty()) return 0;
  const auto* offset = polls.back().params.if_contains("offset");
  return offset != nullptr && offset->is_int64() ? offset->as_int64() : 0;
}

TEST_F(UnreadableInputTest, UpdatesOfAnAnswerUnreadableTwiceAreSkippedAndAPaymentAfterIsCredited) {
  add_user(kUser);
  start_bot();
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  // Stopped, so that the next two updates wait for the next start and come in one answer.
  ASSERT_EQ(stop_bot(), 0) << bot_log();
  const std::int64_t first_id = last_offset(emulator_);  // the confirmation's offset
  ASSERT_GT(first_id, 0);
  const std::size_t messages_before = emulator_.messages(kUser).size();
  emulator_.send_text(kUser, "/start");
  emulator_.send_text(kUser, "/start");

  emulator_.corrupt_next_updates_body(2);
  start_bot();
  const auto skipped = [&] { return last_offset(emulator_) == first_id + 2; };
  ASSERT_TRUE(emulator_.wait_for(skipped, kWait)) << "the bot is stuck at offset "
                                                  << last_offset(emulator_) << "\n" << bot_log();

  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  // The notice is the next message: the skipped updates got no answer before it.
  EXPECT_EQ(next_bot_message(kUser).text, "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(balance_of(kUser), "500.00");
  const auto messages = emulator_.messages(kUser);
  const auto answers = std::count_if(messages.begin() + static_cast<std::ptrdiff_t>(messages_before),
                                     messages.end(), [](const emulator::Message& message) {
                                       return message.sender == emulator::Sender::bot;
                                     });
  EXPECT_EQ(answers, 1) << "an unreadable update was answered";
  EXPECT_TRUE(bot_->running());

  const std::string log = bot_log();
  for (const std::int64_t id : {first_id, first_id + 1}) {
    EXPECT_THAT(log, HasSubstr(" error Skipping update " + std::to_string(id) +
                               ": it came in a getUpdates answer that cannot be read"))
        << log;
  }
}

}  // namespace
}  // namespace e2e
