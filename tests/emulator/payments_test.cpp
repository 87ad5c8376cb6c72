// pay_invoice end to end: the pre_checkout_query, the bot's answer (or its absence) and the
// successful_payment message that follows an approval.

#include "emulator/emulator.hpp"

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "emulator/validation.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::EmulatorTest;

class PaymentsTest : public EmulatorTest {
protected:
  explicit PaymentsTest(EmulatorOptions options = {}) : EmulatorTest(std::move(options)) {}

  // Starts paying in the background, as the user's client would.
  std::future<PaymentResult> start_paying(std::int64_t invoice_id) {
    return std::async(std::launch::async,
                      [this, invoice_id] { return emulator_.pay_invoice(kUser, invoice_id); });
  }

  // Long-polls until the pre_checkout_query arrives; returns it and confirms it.
  boost::json::object next_pre_checkout() {
    for (;;) {
      const Answer answer = bot_.call("getUpdates", {{"offset", offset_}, {"timeout", 5}});
      for (const auto& update : answer.result().as_array()) {
        offset_ = update.at("update_id").as_int64() + 1;
        if (const auto* query = update.as_object().if_contains("pre_checkout_query")) {
          return query->as_object();
        }
      }
      if (answer.result().as_array().empty()) return {};
    }
  }

  std::int64_t offset_ = 0;
};

// Payments that time out quickly, for the bot that never answers.
class ExpiringPaymentsTest : public PaymentsTest {
protected:
  ExpiringPaymentsTest()
      : PaymentsTest(EmulatorOptions{.pre_checkout_timeout = std::chrono::milliseconds(200)}) {}
};

TEST_F(PaymentsTest, ApprovedPaymentSendsSuccessfulPaymentWithThePayload) {
  const auto invoice_id = bot_sends_invoice("topup:user1001:100");
  auto payment = start_paying(invoice_id);

  const auto query = next_pre_checkout();
  ASSERT_FALSE(query.empty());
  EXPECT_EQ(query.at("invoice_payload").as_string(), "topup:user1001:100");
  EXPECT_EQ(query.at("currency").as_string(), "XTR");
  EXPECT_EQ(query.at("total_amount").as_int64(), 100);
  EXPECT_EQ(query.at("from").at("id").as_int64(), kUser);
  ASSERT_TRUE(
      bot_.call("answerPreCheckoutQuery", {{"pre_checkout_query_id", query.at("id")}, {"ok", true}})
          .ok());

  const PaymentResult result = payment.get();
  EXPECT_TRUE(result.answered);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.pre_checkout_query_id, query.at("id").as_string());
  ASSERT_TRUE(result.telegram_payment_charge_id && result.payment_message_id);

  const auto updates = poll(offset_);
  ASSERT_EQ(updates.size(), 1u);
  const auto& message = updates[0].at("message");
  EXPECT_EQ(message.at("from").at("id").as_int64(), kUser);
  EXPECT_EQ(message.at("message_id").as_int64(), *result.payment_message_id);
  const auto& paid = message.at("successful_payment");
  EXPECT_EQ(paid.at("invoice_payload").as_string(), "topup:user1001:100");
  EXPECT_EQ(paid.at("currency").as_string(), "XTR");
  EXPECT_EQ(paid.at("total_amount").as_int64(), 100);
  EXPECT_EQ(paid.at("telegram_payment_charge_id").as_string(), *result.telegram_payment_charge_id);
  EXPECT_EQ(paid.at("provider_payment_charge_id").as_string(), "");

  EXPECT_THROW(emulator_.pay_invoice(kUser, invoice_id), std::invalid_argument)
      << "a paid invoice cannot be paid again";
}

TEST_F(PaymentsTest, ChargeIdsAreUnique) {
  std::set<std::string> charge_ids;
  for (int i = 0; i < 3; ++i) {
    auto payment = start_paying(bot_sends_invoice());
    const auto query = next_pre_checkout();
    ASSERT_FALSE(query.empty());
    bot_.call("answerPreCheckoutQuery", {{"pre_checkout_query_id", query.at("id")}, {"ok", true}});
    const PaymentResult result = payment.get();
    ASSERT_TRUE(result.ok);
    charge_ids.insert(*result.telegram_payment_charge_id);
  }
  EXPECT_EQ(charge_ids.size(), 3u);
}

TEST_F(ExpiringPaymentsTest, UnansweredQueryPaysNothingAndALateAnswerIsRefused) {
  const auto invoice_id = bot_sends_invoice();
  const PaymentResult result = emulator_.pay_invoice(kUser, invoice_id);
  EXPECT_FALSE(result.answered);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.payment_message_id.has_value());

  const auto updates = poll();
  ASSERT_EQ(updates.size(), 1u) << "only the pre_checkout_query, no successful_payment";
  const Answer late =
      bot_.call("answerPreCheckoutQuery",
                {{"pre_checkout_query_id", result.pre_checkout_query_id}, {"ok", true}});
  EXPECT_EQ(late.description(), texts::kQueryTooOld);
  EXPECT_EQ(emulator_.messages(kUser).size(), 1u) << "the invoice alone";
}

TEST_F(PaymentsTest, DeclinedQueryReportsTheBotsReason) {
  auto payment = start_paying(bot_sends_invoice());
  const auto query = next_pre_checkout();
  ASSERT_FALSE(query.empty());
  const Answer missing_reason = bot_.call(
      "answerPreCheckoutQuery", {{"pre_checkout_query_id", query.at("id")}, {"ok", false}});
  EXPECT_EQ(missing_reason.error_code(), 400) << "ok=false needs an error_message";
  ASSERT_TRUE(bot_.call("answerPreCheckoutQuery", {{"pre_checkout_query_id", query.at("id")},
                                                   {"ok", false},
                                                   {"error_message", "Try again later"}})
                  .ok());

  const PaymentResult result = payment.get();
  EXPECT_TRUE(result.answered);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "Try again later");
  EXPECT_TRUE(poll(offset_).empty());
}

TEST_F(PaymentsTest, OnlyInvoicesCanBePaid) {
  const auto text_id = bot_sends("not an invoice");
  EXPECT_THROW(emulator_.pay_invoice(kUser, text_id), std::invalid_argument);
  EXPECT_EQ(bot_.call("answerPreCheckoutQuery", {{"pre_checkout_query_id", "1"}, {"ok", true}})
                .description(),
            texts::kQueryTooOld);
}

}  // namespace
}  // namespace emulator
