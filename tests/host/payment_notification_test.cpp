#include "host/open_database.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host/payment_notification.hpp"
#include "framework/errors.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/payment_records.hpp"
#include "raw_connection.hpp"
#include "support/run_awaitable.hpp"
#include "temp_directory.hpp"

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

// The notices of credited payments, kept in the database until Telegram has accepted them.
class PaymentNotifierWithDatabaseTest : public ::testing::Test {
protected:
  // Records and credits a payment as the update pipeline does, under its charge id.
  void credit(std::int64_t tg_id, double amount, const std::string& charge_id) {
    run_awaitable(database->add_payment(tg_id, amount, "stars", charge_id));
    run_awaitable(database->update_balance(tg_id, amount, charge_id));
  }

  std::string state_of(const std::string& charge_id) {
    host::testing::RawConnection raw(path);
    const std::string sql = "SELECT state || '|' || COALESCE(last_error, '') FROM payment_notices "
                            "WHERE telegram_payment_charge_id = '" + charge_id + "'";
    return raw.scalar(sql.c_str());
  }

  host::testing::TempDirectory directory;
  std::filesystem::path path = directory.path() / "bot.db";
  std::shared_ptr<host::Database> database = host::open_database("sqlite:" + path.string());
  std::shared_ptr<host::ChargesInHand> charges = std::make_shared<host::ChargesInHand>();
  framework::testing::RecordingBot bot;
  host::PaymentNotifier notifier{bot, database, charges};
};

TEST_F(PaymentNotifierWithDatabaseTest, TheNoticeOfTheChargeInHandIsMarkedSentOnceSent) {
  credit(8, 100, "charge-8");  // another user's notice, not sent yet
  {
    const auto in_hand = charges->hold(7, "charge-7");
    credit(7, 500, "charge-7");
    EXPECT_EQ(state_of("charge-7"), "pending|");

    run_awaitable(notifier.send_payment_success_notification(7, 500));
  }

  ASSERT_EQ(bot.calls_of<framework::SendMessageParams>().size(), 1U);
  EXPECT_EQ(bot.calls_of<framework::SendMessageParams>()[0].chat_id, 7);
  EXPECT_EQ(state_of("charge-7"), "sent|");
  EXPECT_EQ(state_of("charge-8"), "pending|");
  // A notice sent without a charge in hand (not a payment's) marks nothing.
  run_awaitable(notifier.send_payment_success_notification(8, 100));
  EXPECT_EQ(state_of("charge-8"), "pending|");
}

TEST_F(PaymentNotifierWithDatabaseTest, ANoticeThatFailedToSendStaysPending) {
  bot.fail("sendMessage", "Too Many Requests: retry after 5", 1, 429);
  {
    const auto in_hand = charges->hold(7, "charge-7");
    credit(7, 500, "charge-7");
    EXPECT_THROW(run_awaitable(notifier.send_payment_success_notification(7, 500)),
                 framework::TelegramError);
  }
  const std::vector<host::PaymentNotice> pending{
      {.telegram_payment_charge_id = "charge-7", .tg_id = 7, .amount_minor = 50000}};
  EXPECT_EQ(run_awaitable(database->pending_notices()), pending);
}

TEST_F(PaymentNotifierWithDatabaseTest, SendPendingSendsLeftoversAndGivesUpOnlyOnRefusals) {
  const struct {
    std::int64_t user;
    int error_code;  // 0: Telegram accepts the notice
    const char* description;
    const char* state_after;
  } cases[] = {
      {1, 0, "", "sent|"},
      {2, 403, "Forbidden: bot was blocked by the user", "refused|Forbidden: bot was blocked by the user"},
      {3, 400, "Bad Request: chat not found", "refused|Bad Request: chat not found"},
      {4, 429, "Too Many Requests: retry after 5", "pending|"},
      {5, 500, "Internal Server Error", "pending|"},
  };
  std::map<std::int64_t, std::pair<int, std::string>> failures;
  for (const auto& c : cases) {
    credit(c.user, 100.0 * static_cast<double>(c.user), "charge-" + std::to_string(c.user));
    if (c.error_code != 0) failures[c.user] = {c.error_code, c.description};
  }
  // Each user's chat answers as its case says, in whatever order the notices are sent.
  bot.on_call([&](const framework::testing::RecordedCall& call) {
    const auto& message = std::get<framework::SendMessageParams>(call.params);
    if (auto found = failures.find(message.chat_id); found != failures.end()) {
      bot.fail("sendMessage", found->second.second, 1, found->second.first);
    }
  });

  EXPECT_EQ(run_awaitable(notifier.send_pending()), 1U);

  EXPECT_EQ(bot.calls_of<framework::SendMessageParams>().size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(state_of("charge-" + std::to_string(c.user)), c.state_after);
  }
  // Next time only what failed otherwise is sent again.
  failures.clear();
  bot.clear();
  EXPECT_EQ(run_awaitable(notifier.send_pending()), 2U);
  std::vector<std::int64_t> chats;
  for (const auto& message : bot.calls_of<framework::SendMessageParams>()) {
    chats.push_back(message.chat_id);
    EXPECT_EQ(message.text, host::payment_success_text(message.chat_id * 10000));
  }
  EXPECT_EQ(chats, (std::vector<std::int64_t>{4, 5}));
  EXPECT_TRUE(run_awaitable(database->pending_notices()).empty());
}

}  // namespace
