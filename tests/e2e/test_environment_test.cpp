// The bot in Telegram's test environment (BOT_API_TEST_ENVIRONMENT), against an emulator that
// plays it: a whole top-up goes through, and a bot that calls the production form of the path is
// refused there, as a token of one environment is in the other.

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kUser = 7001;

class TestEnvironmentTest : public BotTest {
protected:
  TestEnvironmentTest() : BotTest(emulator::EmulatorOptions{.test_environment = true}) {}
};

TEST_F(TestEnvironmentTest, ATopUpGoesThroughWithEveryCallOnTheTestPath) {
  add_user(kUser);
  start_bot({"BOT_API_TEST_ENVIRONMENT=true"});
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  next_bot_message(kUser);  // the notice
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_EQ(stop_bot(), 0) << bot_log();
}

TEST_F(TestEnvironmentTest, WithoutTheSettingTheTokenIsRefusedAsTelegramRefusesIt) {
  spawn_bot(environment());
  EXPECT_EQ(bot_->wait_exit(kWait), 2) << bot_log();
  EXPECT_THAT(bot_log(), HasSubstr("the bot token was refused by Telegram"));
}

}  // namespace
}  // namespace e2e
