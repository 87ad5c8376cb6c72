#include "app/bot_metrics.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = BotMetrics::Clock;

// The metrics on a clock the test moves.
class TelegramHealthTest : public ::testing::Test {
protected:
  Clock::time_point now_ = Clock::time_point(1000h);
  BotMetrics metrics_{[this] { return now_; }};
};

TEST_F(TelegramHealthTest, NothingFinishedYetIsNotHealthy) {
  EXPECT_EQ(metrics_.telegram_problem(), "no Bot API call has finished yet");
  metrics_.call_started("getMe");
  EXPECT_TRUE(metrics_.telegram_problem().has_value());
}

TEST_F(TelegramHealthTest, AnAnswerIsHealthEvenARefusal) {
  metrics_.call_started("sendMessage");
  metrics_.answered("sendMessage", 403);  // Telegram answered: the user blocked the bot
  metrics_.call_ended("sendMessage");
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt);
}

TEST_F(TelegramHealthTest, TheLastCallWithoutAnAnswerCountsForTheBound) {
  metrics_.answered("getMe", 0);
  now_ += 5s;
  metrics_.failed("getUpdates", "connecting failed: Connection refused");
  now_ += 2s;
  const auto problem = metrics_.telegram_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(*problem,
            "the Bot API did not answer getUpdates 2s ago: connecting failed: Connection refused");

  // An answer after it mends it at once.
  metrics_.answered("getUpdates", 0);
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt);

  // A failure nothing followed is forgotten after the bound: an idle webhook bot makes no calls
  // that could show Telegram back.
  metrics_.failed("sendMessage", "timed out");
  now_ += kTelegramSilenceBound - 1s;
  EXPECT_TRUE(metrics_.telegram_problem().has_value());
  now_ += 1s;
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt);
}

TEST_F(TelegramHealthTest, CallsWaitingWithoutAnyAnswerPastTheBoundAreNotHealthy) {
  metrics_.answered("getMe", 0);
  now_ += 10min;  // idle: nothing waits, nothing to say
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt);

  metrics_.call_started("getUpdates");  // a long poll
  now_ += 25s;
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt) << "a long poll's wait is not silence";
  metrics_.call_started("sendMessage");
  now_ += kTelegramSilenceBound - 25s;
  const auto problem = metrics_.telegram_problem();
  ASSERT_TRUE(problem.has_value());
  EXPECT_THAT(*problem, HasSubstr("answered no call for 60s while 2 wait"));

  metrics_.answered("sendMessage", 0);
  metrics_.call_ended("sendMessage");
  EXPECT_EQ(metrics_.telegram_problem(), std::nullopt)
      << "the long poll still waits, but Telegram answers";
}

}  // namespace
}  // namespace app
