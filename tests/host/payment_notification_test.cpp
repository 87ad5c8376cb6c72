#include "host/payment_notification.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "framework/testing/recording_bot.hpp"
#include "support/run_awaitable.hpp"

namespace {

using stars::testing::run_awaitable;

TEST(PaymentNotificationTest, TellsTheUserTheCreditedAmount) {
  const struct {
    double amount;
    const char* shown;
  } cases[] = {{500, "500"}, {99.5, "99.50"}, {0.1, "0.10"}, {1234.56, "1234.56"}};
  for (const auto& [amount, shown] : cases) {
    SCOPED_TRACE(shown);
    framework::testing::RecordingBot bot;
    const host::PaymentNotifier notifier(bot);

    run_awaitable(notifier.send_payment_success_notification(42, amount));

    const auto sent = bot.calls_of<framework::SendMessageParams>();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].chat_id, 42);
    EXPECT_EQ(sent[0].text,
              std::string("✅ Оплата прошла успешно! На ваш баланс зачислено ") + shown + " ₽.");
    EXPECT_EQ(sent[0].reply_markup, std::nullopt);
  }
}

TEST(PaymentNotificationTest, FailuresReachTheCaller) {
  framework::testing::RecordingBot bot;
  const host::PaymentNotifier notifier(bot);

  bot.fail("sendMessage", "Forbidden: bot was blocked by the user", 1, 403);
  EXPECT_THROW(run_awaitable(notifier.send_payment_success_notification(42, 500)),
               framework::TelegramError);

  bot.clear();
  EXPECT_THROW(run_awaitable(notifier.send_payment_success_notification(42, std::nan(""))),
               framework::ValueError);
  EXPECT_TRUE(bot.calls().empty());
}

}  // namespace
