#include "host/open_database.hpp"

#include <gtest/gtest.h>

#include "host/payment_records.hpp"
#include "host/pipeline.hpp"
#include "framework/handler_context.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/logger.hpp"
#include "host/services.hpp"
#include "host/session.hpp"
#include "support/run_awaitable.hpp"

namespace {

using stars::testing::run_awaitable;

TEST(SessionMiddlewareTest, HandsTheRestOfThePipelineTheSessionOfTheUpdate) {
  const auto database = host::open_database("sqlite::memory:");
  const auto middleware = host::session_middleware(database);
  framework::testing::RecordingBot bot;
  const framework::types::Update update{.update_id = 9001};
  framework::HandlerContext context(update, bot, std::nullopt, std::nullopt);

  int next_calls = 0;
  std::optional<host::Session> seen_by_next;
  const std::function<boost::asio::awaitable<void>()> next = [&]() -> boost::asio::awaitable<void> {
    ++next_calls;
    if (const auto* session = context.find<host::Session>()) seen_by_next = *session;
    co_return;
  };
  run_awaitable(middleware(update, context, next));

  EXPECT_EQ(next_calls, 1);
  EXPECT_EQ(seen_by_next, (host::Session{.database = database.get(), .update_id = 9001}));
}

}  // namespace

namespace {

// A payment message handled as the module handles it, through the host's adapters of its
// operations: recorded, credited, then whatever else; `crash_after_record` stops it between the
// two, as a killed process would. The adapters take the charge id from the charges in hand.
class PaymentOnce : public ::testing::Test {
protected:
  static constexpr std::int64_t kUser = 42;

  void deliver(const std::string& charge_id, bool crash_after_record = false, bool refuse = false) {
    framework::types::Update update{.update_id = ++update_id_};
    update.message =
        framework::types::Message{.message_id = 1,
                                  .chat = {.id = kUser},
                                  .successful_payment = framework::types::SuccessfulPayment{
                                      .currency = "XTR",
                                      .total_amount = 250,
                                      .invoice_payload = "500_stars",
                                      .telegram_payment_charge_id = charge_id}};
    framework::HandlerContext context(update, bot_, std::nullopt, std::nullopt);
    const std::function<boost::asio::awaitable<void>()> next =
        [&]() -> boost::asio::awaitable<void> {
      ++handled_;
      seen_in_hand_ = charges_->find(kUser);
      if (refuse) co_return;  // as the module does with a payload it cannot credit
      co_await add_payment_(kUser, 500.0, "stars");
      if (crash_after_record) throw std::runtime_error("killed");
      co_await update_balance_(kUser, 500.0);
    };
    try {
      run_awaitable(middleware_(update, context, next));
    } catch (const std::runtime_error&) {
    }
  }

  std::int64_t balance() { return run_awaitable(database_->get_balance_minor(kUser)).value_or(0); }
  std::size_t payments() { return run_awaitable(database_->list_payments(kUser)).size(); }

  std::shared_ptr<host::Database> database_ = host::open_database("sqlite::memory:");
  std::shared_ptr<host::ChargesInHand> charges_ = std::make_shared<host::ChargesInHand>();
  framework::UpdateMiddleware middleware_ =
      host::payment_once_middleware(database_, charges_, host::Logger());
  host::ModuleTable table_ =
      host::make_module_table(host::HostServices{.database = database_, .charges = charges_});
  host::AddPayment add_payment_ = table_.bind<host::AddPayment>("database", "add_payment");
  host::UpdateBalance update_balance_ =
      table_.bind<host::UpdateBalance>("database", "update_balance");
  std::optional<std::string> seen_in_hand_;
  framework::testing::RecordingBot bot_;
  std::int64_t update_id_ = 0;
  int handled_ = 0;
};

TEST_F(PaymentOnce, APaymentDeliveredAgainIsSkipped) {
  deliver("charge-1");
  EXPECT_EQ(seen_in_hand_, "charge-1");
  EXPECT_EQ(charges_->find(kUser), std::nullopt) << "still in hand after its message";
  deliver("charge-1");
  EXPECT_EQ(handled_, 1);
  EXPECT_EQ(payments(), 1u);
  EXPECT_EQ(balance(), 50000);
  EXPECT_EQ(run_awaitable(database_->charge_state("charge-1")), host::ChargeState::credited);
}

TEST_F(PaymentOnce, TheStarsPaidReachTheLedgerWithThePayment) {
  deliver("charge-1");
  const auto recorded = run_awaitable(database_->list_payments(kUser));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].stars_paid, 250);
  EXPECT_EQ(recorded[0].refusal, std::nullopt);
  EXPECT_EQ(charges_->stars_paid(kUser), std::nullopt) << "still in hand after its message";
}

TEST_F(PaymentOnce, APaymentTheHandlersDoNotCreditIsRecordedRefusedAndNeverCredited) {
  deliver("charge-1", /*crash_after_record=*/false, /*refuse=*/true);
  EXPECT_EQ(run_awaitable(database_->charge_state("charge-1")), host::ChargeState::refused);
  const auto recorded = run_awaitable(database_->list_payments(kUser));
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].amount_minor, 0);
  EXPECT_EQ(recorded[0].stars_paid, 250);
  ASSERT_TRUE(recorded[0].refusal.has_value());
  EXPECT_NE(recorded[0].refusal->find("\"500_stars\", 250 XTR"), std::string::npos)
      << *recorded[0].refusal;
  // Delivered again it is skipped, and no credit under its charge id goes through.
  deliver("charge-1");
  EXPECT_EQ(handled_, 1);
  EXPECT_FALSE(run_awaitable(database_->update_balance(kUser, 500.0, "charge-1")));
  EXPECT_EQ(balance(), 0);
}

TEST_F(PaymentOnce, APaymentStoppedBeforeItsCreditIsCreditedOnceWhenDeliveredAgain) {
  deliver("charge-1", /*crash_after_record=*/true);
  EXPECT_EQ(run_awaitable(database_->charge_state("charge-1")), host::ChargeState::recorded);
  EXPECT_EQ(balance(), 0);
  deliver("charge-1");
  EXPECT_EQ(payments(), 1u) << "the first record stays the only one";
  EXPECT_EQ(balance(), 50000);
  deliver("charge-1");
  EXPECT_EQ(balance(), 50000);
}

TEST_F(PaymentOnce, DifferentChargesAndMessagesWithoutPaymentsPassThrough) {
  deliver("charge-1");
  deliver("charge-2");
  EXPECT_EQ(payments(), 2u);
  EXPECT_EQ(balance(), 100000);

  framework::types::Update text{.update_id = 100};
  text.message = framework::types::Message{.message_id = 2, .chat = {.id = kUser}, .text = "hi"};
  framework::HandlerContext context(text, bot_, std::nullopt, std::nullopt);
  bool passed = false;
  const std::function<boost::asio::awaitable<void>()> next = [&]() -> boost::asio::awaitable<void> {
    passed = true;
    co_return;
  };
  run_awaitable(middleware_(text, context, next));
  EXPECT_TRUE(passed);
}

TEST_F(PaymentOnce, CreditsOutsideAPaymentMessageAreNotDeduplicated) {
  run_awaitable(add_payment_(kUser, 1.0, "stars"));
  run_awaitable(add_payment_(kUser, 1.0, "stars"));
  run_awaitable(update_balance_(kUser, 1.0));
  run_awaitable(update_balance_(kUser, 1.0));
  EXPECT_EQ(payments(), 2u);
  EXPECT_EQ(balance(), 200);
}

}  // namespace
