#include "host/open_database.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/payment_notification.hpp"
#include "framework/errors.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/notice_outbox.hpp"
#include "host/payment_records.hpp"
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

// The notifier swallows neither a refusal by Telegram nor an amount that is not a number.
TEST(PaymentNotificationTest, FailuresReachTheCaller) {
  framework::testing::RecordingBot bot;
  const host::PaymentNotifier notifier(bot);

  bot.fail("sendMessage", "Forbidden: bot was blocked by the user", 1, 403);
  EXPECT_THROW(run_awaitable(notifier.send_payment_success_notification(42, 500)),
               framework::TelegramError);

  // Drops the call recorded above, so the last check can show that the second attempt sent
  // nothing.
  bot.clear();
  EXPECT_THROW(run_awaitable(notifier.send_payment_success_notification(42, std::nan(""))),
               framework::ValueError);
  // NaN is rejected before a message goes out, so no call is recorded.
  EXPECT_TRUE(bot.calls().empty());
}

// With the outbox, the notice of the payment in hand is the one its credit wrote: a credit that
// did nothing (the payment credited before, elsewhere, or refunded) sends nothing.
TEST(PaymentNotificationTest, TheNoticeOfTheChargeInHandComesFromItsCredit) {
  const auto database = host::open_database("sqlite::memory:");
  const auto charges = std::make_shared<host::ChargesInHand>();
  framework::testing::RecordingBot bot;
  const host::PaymentNotifier notifier(bot, std::make_shared<host::NoticeOutbox>(bot, database),
                                       charges);
  const auto credit_and_notify = [&](const std::string& charge_id) {
    const auto in_hand = charges->hold(7, charge_id);
    run_awaitable(database->add_payment(7, 500, "stars", charge_id));
    run_awaitable(database->update_balance(7, 500, charge_id));
    run_awaitable(notifier.send_payment_success_notification(7, 500));
  };

  credit_and_notify("charge-1");
  credit_and_notify("charge-1");  // credited already: the second credit does nothing
  ASSERT_EQ(bot.calls_of<framework::SendMessageParams>().size(), 1U);
  EXPECT_EQ(
      bot.calls_of<framework::SendMessageParams>()[0].text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_TRUE(run_awaitable(database->pending_notices()).empty());

  // Refunded between its record and its credit: no credit, so no notice.
  {
    const auto in_hand = charges->hold(7, "charge-2");
    run_awaitable(database->add_payment(7, 500, "stars", "charge-2"));
    run_awaitable(database->apply_refund({.telegram_payment_charge_id = "charge-2"}));
    EXPECT_FALSE(run_awaitable(database->update_balance(7, 500, "charge-2")));
    run_awaitable(notifier.send_payment_success_notification(7, 500));
  }
  EXPECT_EQ(bot.calls_of<framework::SendMessageParams>().size(), 1U);

  // A credit outside a payment message names no charge: its notice is sent as asked.
  run_awaitable(notifier.send_payment_success_notification(7, 1));
  EXPECT_EQ(bot.calls_of<framework::SendMessageParams>().size(), 2U);
}

}  // namespace
