// The pre-checkout confirmation and the successful payment.

#include "stars_pay/module.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "host/database_errors.hpp"

namespace {

using stars::testing::bot_calls;
using stars::testing::FakeHost;
using stars_pay::ReplenishBalanceState;

class Payment : public ::testing::Test {
protected:
  void SetUp() override { host.load(); }
  FakeHost host;
};

TEST_F(Payment, ConfirmsEveryPreCheckoutQueryWithoutLookingAtIt) {
  for (const char* payload : {"500_stars", "", "not ours"}) {
    framework::types::Update update;
    update.pre_checkout_query = framework::PreCheckoutQuery{.id = std::string("query-") + payload,
                                                            .from_user = {.id = 42},
                                                            .currency = "EUR",
                                                            .total_amount = -1,
                                                            .invoice_payload = payload};
    EXPECT_EQ(host.feed(update), framework::UpdateOutcome::handled);
  }
  const auto answers = host.bot.calls_of<framework::AnswerPreCheckoutQueryParams>();
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& answer : answers) {
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.error_message, std::nullopt);
  }
  EXPECT_EQ(answers[0].pre_checkout_query_id, "query-500_stars");
  EXPECT_EQ(host.journal.size(), 3u) << "nothing but the answers";
}

TEST_F(Payment, AFailedConfirmationGoesToTheDispatcher) {
  host.bot.fail(
      "answerPreCheckoutQuery",
      "Bad Request: query is too old and response timeout expired or query ID is invalid");
  framework::types::Update update;
  update.pre_checkout_query = framework::PreCheckoutQuery{.id = "q", .from_user = {.id = 42}};
  EXPECT_EQ(host.feed(update), framework::UpdateOutcome::failed);
}

TEST_F(Payment, RecordsCreditsAndNotifiesInThisOrder) {
  EXPECT_EQ(host.pay("500_stars"), framework::UpdateOutcome::handled);
  EXPECT_EQ(host.journal,
            (std::vector<std::string>{"add_payment(42, 500.0, stars)", "update_balance(42, 500.0)",
                                      "send_payment_success_notification(42, 500.0)"}));
  const auto logs = host.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0],
            (stars::testing::LogRecord{spdlog::level::debug,
                                       "Payment succeeded for user_id: 42, amount: 500.0"}));
}

TEST(PaymentPayload, TakesTheAmountFromTheTextBeforeTheFirstUnderscore) {
  struct Case {
    const char* payload;
    std::int64_t chat_id;
    double amount;
    const char* log_line;
  };
  const Case cases[] = {
      {"500", 42, 500.0, "Payment succeeded for user_id: 42, amount: 500.0"},
      {"99.5_x_y", 42, 99.5, "Payment succeeded for user_id: 42, amount: 99.5"},
      {"7_stars_extra_pieces", -1001, 7.0, "Payment succeeded for user_id: -1001, amount: 7.0"},
      {"1e16_stars", 42, 1e16, "Payment succeeded for user_id: 42, amount: 1e+16"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.load();
    host.pay(c.payload, c.chat_id);
    ASSERT_EQ(host.payments.size(), 1u) << c.payload;
    EXPECT_EQ(host.payments[0], std::make_tuple(c.chat_id, c.amount, std::string("stars")));
    EXPECT_EQ(host.balance_updates.at(0), std::make_pair(c.chat_id, c.amount));
    EXPECT_EQ(host.notifications.at(0), std::make_pair(c.chat_id, c.amount));
    EXPECT_EQ(host.logs().at(0).text, c.log_line);
  }
}

TEST(PaymentPayload, ANonNumberIsLoggedAndNothingElseHappens) {
  for (const char* payload : {"abc_stars", "", "inf_stars", "nan", "1e999_stars", "0x1p3_stars"}) {
    FakeHost host;
    host.load();
    EXPECT_EQ(host.pay(payload), framework::UpdateOutcome::handled) << payload;
    EXPECT_TRUE(host.journal.empty()) << payload;
    const auto logs = host.logs();
    ASSERT_EQ(logs.size(), 1u) << payload;
    EXPECT_EQ(logs[0].level, spdlog::level::err);
    EXPECT_TRUE(logs[0].text.starts_with("Ошибка конвертации user_id или amount: "))
        << logs[0].text;
    EXPECT_GT(logs[0].text.size(), std::string("Ошибка конвертации user_id или amount: ").size());
  }
}

TEST_F(Payment, AValueErrorFromTheHostIsCaughtAfterTheDebugLine) {
  host.fail("add_payment", [] { throw framework::ValueError("invalid literal for amount"); });
  EXPECT_EQ(host.pay("500_stars"), framework::UpdateOutcome::handled);
  EXPECT_EQ(host.journal, (std::vector<std::string>{"add_payment(42, 500.0, stars)"}));
  const auto logs = host.logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, spdlog::level::debug);
  EXPECT_EQ(logs[1], (stars::testing::LogRecord{
                         spdlog::level::err,
                         "Ошибка конвертации user_id или amount: invalid literal for amount "
                         "(charge id charge-1)"}));
}

// The bot's own invoices carry a positive amount in Stars; anything else is refused, whatever
// Telegram says was paid, and logged with the charge id for the operator.
TEST(PaymentPayload, ANonPositiveAmountOrAnotherCurrencyIsRefusedWithTheChargeId) {
  struct Case {
    const char* payload;
    const char* currency;
    const char* reason;
  };
  const Case cases[] = {
      {"-100_stars", "XTR", "not positive"},     {"0_stars", "XTR", "not positive"},
      {"-0.0_stars", "XTR", "not positive"},     {"1e-400_stars", "XTR", "not positive"},
      {"500_stars", "USD", "currency is 'USD'"}, {"500_stars", "xtr", "currency is 'xtr'"},
      {"500_stars", "", "currency is ''"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.load();
    EXPECT_EQ(host.pay(c.payload, stars::testing::kChatId, c.currency),
              framework::UpdateOutcome::handled)
        << c.payload << " " << c.currency;
    EXPECT_TRUE(host.journal.empty()) << c.payload << " " << c.currency;
    const auto logs = host.logs();
    ASSERT_EQ(logs.size(), 1u) << c.payload << " " << c.currency;
    EXPECT_EQ(logs[0].level, spdlog::level::err);
    EXPECT_NE(logs[0].text.find(c.reason), std::string::npos) << logs[0].text;
    EXPECT_TRUE(logs[0].text.ends_with("(charge id charge-1)")) << logs[0].text;
  }
}

TEST_F(Payment, OtherErrorsGoToTheDispatcherWithTheLaterStepsNotRun) {
  host.fail("update_balance", [] { throw host::DatabaseError("disk I/O error"); });
  EXPECT_EQ(host.pay("500_stars"), framework::UpdateOutcome::failed);
  EXPECT_EQ(host.journal, (std::vector<std::string>{"add_payment(42, 500.0, stars)",
                                                    "update_balance(42, 500.0)"}));
  EXPECT_EQ(host.payments.size(), 1u) << "the payment stays recorded";
  EXPECT_TRUE(host.notifications.empty());
  EXPECT_EQ(host.logs().size(), 1u) << "only the debug line";
  EXPECT_EQ(host.dispatcher_errors.size(), 1u);
}

TEST_F(Payment, LeavesTheConversationAsItWas) {
  host.press("stars_amount|500");
  const auto data_before = host.stored_data();
  ASSERT_EQ(host.stored_state(),
            ReplenishBalanceState::waiting_for_payment_confirmation_stars.state());
  host.pay("500_stars");
  EXPECT_EQ(host.stored_state(),
            ReplenishBalanceState::waiting_for_payment_confirmation_stars.state());
  EXPECT_EQ(host.stored_data(), data_before);
  EXPECT_TRUE(bot_calls(host.journal).size() == 2u) << "the payment itself sends nothing";
}

}  // namespace
