// The bot's Stars account: getStarTransactions lists payments and refunds oldest first,
// refundStarPayment gives the Stars back and announces it with refunded_payment, and the test's
// controls make a refund elsewhere or a payment whose update the bot never gets.

#include "emulator/emulator.hpp"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "emulator/validation.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::EmulatorTest;

class StarLedgerTest : public EmulatorTest {
protected:
  static constexpr std::int64_t kOtherUser = 2002;

  StarLedgerTest() { emulator_.add_user(User{kOtherUser, "Other"}); }

  // The user pays an invoice with this payload and the bot approves it; returns the charge id.
  // Every update so far is confirmed, the successful_payment (when delivered) left pending.
  std::string pays(const std::string& payload, std::int64_t user_id = kUser,
                   PaymentUpdate update = PaymentUpdate::delivered) {
    const Answer invoice = bot_.call("sendInvoice", testing::stars_invoice(user_id, payload));
    EXPECT_TRUE(invoice.ok()) << invoice.description();
    const std::int64_t invoice_id = invoice.result().at("message_id").as_int64();
    auto payment = std::async(std::launch::async, [this, user_id, invoice_id, update] {
      return emulator_.pay_invoice(user_id, invoice_id, update);
    });
    for (bool answered = false; !answered;) {
      const Answer polled = bot_.call("getUpdates", {{"offset", offset_}, {"timeout", 5}});
      const auto& updates = polled.result().as_array();
      if (updates.empty()) break;
      for (const auto& pending : updates) {
        offset_ = pending.at("update_id").as_int64() + 1;
        if (const auto* query = pending.as_object().if_contains("pre_checkout_query")) {
          bot_.call("answerPreCheckoutQuery",
                    {{"pre_checkout_query_id", query->at("id")}, {"ok", true}});
          answered = true;
        }
      }
    }
    const PaymentResult result = payment.get();
    EXPECT_TRUE(result.ok) << result.error;
    return result.telegram_payment_charge_id.value_or("");
  }

  // The updates waiting now, confirmed.
  boost::json::array drain() {
    auto updates = poll(offset_);
    if (!updates.empty()) offset_ = updates.back().at("update_id").as_int64() + 1;
    poll(offset_);
    return updates;
  }

  boost::json::array transactions(const boost::json::object& params = {}) {
    const Answer answer = bot_.call("getStarTransactions", params);
    EXPECT_TRUE(answer.ok()) << answer.description();
    return answer.ok() ? answer.result().at("transactions").as_array() : boost::json::array{};
  }

  Answer refund(std::int64_t user_id, const std::string& charge_id) {
    return bot_.call("refundStarPayment",
                     {{"user_id", user_id}, {"telegram_payment_charge_id", charge_id}});
  }

  std::int64_t offset_ = 0;
};

void expect_partner(const boost::json::object& transaction, std::string_view side,
                    std::int64_t user_id, std::string_view payload) {
  ASSERT_TRUE(transaction.contains(side)) << boost::json::serialize(transaction);
  const auto& partner = transaction.at(side);
  EXPECT_EQ(partner.at("type").as_string(), "user");
  EXPECT_EQ(partner.at("transaction_type").as_string(), "invoice_payment");
  EXPECT_EQ(partner.at("user").at("id").as_int64(), user_id);
  EXPECT_EQ(partner.at("invoice_payload").as_string(), payload);
}

TEST_F(StarLedgerTest, TransactionsListPaymentsAndRefundsOldestFirst) {
  EXPECT_TRUE(transactions().empty());
  const std::string first = pays("first");
  const std::string second = pays("second", kOtherUser);
  ASSERT_TRUE(refund(kUser, first).ok());

  const auto listed = transactions();
  ASSERT_EQ(listed.size(), 3u);
  const std::vector<std::string> ids{first, second, first};
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const auto& transaction = listed[i].as_object();
    EXPECT_EQ(transaction.at("id").as_string(), ids[i]) << i;
    EXPECT_EQ(transaction.at("amount").as_int64(), 100) << i;
    EXPECT_GT(transaction.at("date").as_int64(), 0) << i;
  }
  expect_partner(listed[0].as_object(), "source", kUser, "first");
  expect_partner(listed[1].as_object(), "source", kOtherUser, "second");
  expect_partner(listed[2].as_object(), "receiver", kUser, "first");
  EXPECT_FALSE(listed[2].as_object().contains("source")) << "a refund goes out";
}

TEST_F(StarLedgerTest, OffsetAndLimitPage) {
  std::vector<std::string> charges;
  for (int i = 0; i < 5; ++i) charges.push_back(pays("p" + std::to_string(i)));

  struct Case {
    const char* name;
    boost::json::object params;
    std::vector<std::size_t> expected;  // indices into charges
  };
  // Values out of range are brought into it, as getUpdates does.
  const std::vector<Case> cases{
      {"defaults", {}, {0, 1, 2, 3, 4}},
      {"offset", {{"offset", 2}}, {2, 3, 4}},
      {"limit", {{"limit", 2}}, {0, 1}},
      {"offset and limit", {{"offset", 1}, {"limit", 2}}, {1, 2}},
      {"offset at the end", {{"offset", 5}}, {}},
      {"offset past the end", {{"offset", 50}}, {}},
      {"negative offset", {{"offset", -1}}, {0, 1, 2, 3, 4}},
      {"limit 0 reads as 1", {{"limit", 0}}, {0}},
      {"limit above 100 reads as 100", {{"limit", 101}}, {0, 1, 2, 3, 4}},
      {"limit as text", {{"limit", "3"}}, {0, 1, 2}},
  };
  for (const auto& test : cases) {
    const auto listed = transactions(test.params);
    std::vector<std::string> ids;
    for (const auto& transaction : listed) ids.emplace_back(transaction.at("id").as_string());
    std::vector<std::string> expected;
    for (const auto index : test.expected) expected.push_back(charges[index]);
    EXPECT_EQ(ids, expected) << test.name;
  }
}

TEST_F(StarLedgerTest, RefundReturnsTrueAndAnnouncesTheRefundedPayment) {
  const std::string charge = pays("topup:1001:100");
  ASSERT_EQ(drain().size(), 1u) << "the successful_payment";

  const Answer refunded = refund(kUser, charge);
  ASSERT_TRUE(refunded.ok()) << refunded.description();
  EXPECT_TRUE(refunded.result().as_bool());

  const auto updates = drain();
  ASSERT_EQ(updates.size(), 1u);
  const auto& message = updates[0].at("message");
  EXPECT_EQ(message.at("chat").at("id").as_int64(), kUser);
  EXPECT_EQ(message.at("from").at("id").as_int64(), kUser);
  const auto& payment = message.at("refunded_payment");
  EXPECT_EQ(payment.at("currency").as_string(), "XTR");
  EXPECT_EQ(payment.at("total_amount").as_int64(), 100);
  EXPECT_EQ(payment.at("invoice_payload").as_string(), "topup:1001:100");
  EXPECT_EQ(payment.at("telegram_payment_charge_id").as_string(), charge);
  const auto chat = emulator_.messages(kUser);
  ASSERT_TRUE(chat.back().refunded_payment.has_value());
  EXPECT_EQ(chat.back().refunded_payment->telegram_payment_charge_id, charge);
}

TEST_F(StarLedgerTest, RefundsThatCannotBeMadeAreRefusedAndChangeNothing) {
  const std::string mine = pays("mine");
  const std::string others = pays("others", kOtherUser);
  const std::string refunded = pays("refunded");
  ASSERT_TRUE(refund(kUser, refunded).ok());
  drain();

  struct Case {
    const char* name;
    boost::json::object params;
    std::string_view description;
  };
  const std::vector<Case> cases{
      {"unknown charge",
       {{"user_id", kUser}, {"telegram_payment_charge_id", "stxnothing"}},
       texts::kChargeNotFound},
      {"another user's charge",
       {{"user_id", kUser}, {"telegram_payment_charge_id", others}},
       texts::kChargeNotFound},
      {"the charge under another user",
       {{"user_id", kOtherUser}, {"telegram_payment_charge_id", mine}},
       texts::kChargeNotFound},
      {"refunded already",
       {{"user_id", kUser}, {"telegram_payment_charge_id", refunded}},
       texts::kChargeAlreadyRefunded},
      {"empty charge",
       {{"user_id", kUser}, {"telegram_payment_charge_id", ""}},
       texts::kChargeIdEmpty},
      {"no charge", {{"user_id", kUser}}, texts::kChargeIdEmpty},
      {"unknown user",
       {{"user_id", 999}, {"telegram_payment_charge_id", mine}},
       texts::kUserIdInvalid},
      {"no user", {{"telegram_payment_charge_id", mine}}, texts::kInvalidUserId},
  };
  for (const auto& test : cases) {
    const Answer answer = bot_.call("refundStarPayment", test.params);
    EXPECT_FALSE(answer.ok()) << test.name;
    EXPECT_EQ(answer.error_code(), 400) << test.name;
    EXPECT_EQ(answer.description(), test.description) << test.name;
  }
  EXPECT_EQ(transactions().size(), 4u) << "three payments and the one refund";
  EXPECT_TRUE(drain().empty()) << "no refunded_payment for a refused refund";
  EXPECT_TRUE(refund(kUser, mine).ok()) << "the refusals left the charge refundable";
}

TEST_F(StarLedgerTest, RefundOutsideIsListedAnnouncedAndFinal) {
  const std::string charge = pays("support");
  drain();
  emulator_.refund_outside(kUser, charge);

  const auto updates = drain();
  ASSERT_EQ(updates.size(), 1u);
  const auto& refunded = updates[0].at("message").at("refunded_payment");
  EXPECT_EQ(refunded.at("telegram_payment_charge_id").as_string(), charge);
  const auto listed = transactions();
  ASSERT_EQ(listed.size(), 2u);
  expect_partner(listed[1].as_object(), "receiver", kUser, "support");

  EXPECT_EQ(refund(kUser, charge).description(), texts::kChargeAlreadyRefunded);
  EXPECT_THROW(emulator_.refund_outside(kUser, charge), std::invalid_argument);
  EXPECT_THROW(emulator_.refund_outside(kUser, "stxnothing"), std::invalid_argument);
  EXPECT_THROW(emulator_.refund_outside(4242, charge), std::invalid_argument) << "no such user";
}

TEST_F(StarLedgerTest, DroppedPaymentUpdateIsNeverDeliveredButIsInTheLedger) {
  const std::string dropped = pays("dropped", kUser, PaymentUpdate::dropped);
  ASSERT_FALSE(dropped.empty());
  EXPECT_TRUE(drain().empty()) << "no successful_payment for the dropped payment";
  EXPECT_EQ(emulator_.messages(kUser).back().successful_payment->telegram_payment_charge_id,
            dropped)
      << "the user's chat shows the payment";
  const std::string delivered = pays("delivered");

  const auto updates = drain();
  ASSERT_EQ(updates.size(), 1u) << "the delivered payment's successful_payment";
  const auto& paid = updates[0].at("message").at("successful_payment");
  EXPECT_EQ(paid.at("telegram_payment_charge_id").as_string(), delivered);

  const auto listed = transactions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("id").as_string(), dropped);
  expect_partner(listed[0].as_object(), "source", kUser, "dropped");
  EXPECT_TRUE(refund(kUser, dropped).ok()) << "the payment is real, so it can be refunded";
}

}  // namespace
}  // namespace emulator
