// Refunds with the real bot process: the operator's `stars-bot refund`, a refund made outside
// the bot (Telegram's refunded_payment message), what is refused, and what happens once only.

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RefundFlowTest : public LedgerTest {
protected:
  // Telegram's refunded_payment message for a payment of the user, as Telegram sends it again.
  [[nodiscard]] std::string refund_message(const std::string& charge_id, std::int64_t stars,
                                           const std::string& payload) const {
    return fmt::format(
        R"({{"message":{{"message_id":9000,"date":1766300000,"chat":{{"id":{0},"type":"private"}},)"
        R"("from":{{"id":{0},"is_bot":false,"first_name":"User{0}"}},"refunded_payment":)"
        R"({{"currency":"XTR","total_amount":{1},"invoice_payload":"{2}",)"
        R"("telegram_payment_charge_id":"{3}"}}}}}})",
        kUser, stars, payload, charge_id);
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RefundFlowTest,
                         ::testing::Values(LedgerEngine::sqlite, LedgerEngine::postgresql),
                         ledger_engine_name);

TEST_P(RefundFlowTest, TheOperatorsRefundTakesTheCreditBackOnceAndTellsTheUserOnce) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");
  const std::string kept = top_up("stars_amount|100");
  ASSERT_EQ(balance(), "600.00");

  const CommandResult refunded = command({"refund", charge});
  ASSERT_EQ(refunded.exit_code, 0) << refunded.err << bot_log();
  EXPECT_THAT(refunded.out, HasSubstr("250 ⭐ of payment " + charge + " to user 5001"));
  EXPECT_EQ(balance(), "100.00");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE refunded_at IS NOT NULL"), "1");
  EXPECT_EQ(sql("SELECT telegram_payment_charge_id FROM payments WHERE refunded_at IS NOT NULL"),
            charge);

  // Telegram's echo of the refund reaches the bot too: whichever of the two applied it first told
  // the user, and the other found it applied.
  ASSERT_TRUE(wait_for_log("The refund of payment " + charge + " is in the ledger already") ||
              refunded.out.find("the ledger has the refund already") != std::string::npos)
      << bot_log();
  ASSERT_TRUE(emulator_.wait_for([&] { return !bot_texts(kRefundNotice).empty(); }, kWait));
  const auto notices = bot_texts(kRefundNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(
      notices[0],
      "↩️ Платёж возвращён: 250 ⭐ вернулись на ваш счёт в Telegram.\n"
      "С баланса списано 500.00 ₽, текущий баланс: 100.00 ₽.");

  // A second refund is refused before Telegram is asked.
  const std::size_t asked = emulator_.requests("refundStarPayment").size();
  const CommandResult again = command({"refund", charge});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("was refunded already"));
  EXPECT_EQ(emulator_.requests("refundStarPayment").size(), asked);
  EXPECT_EQ(balance(), "100.00");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE refunded_at IS NULL AND "
                "telegram_payment_charge_id = '" +
                kept + "'"),
            "1");
}

TEST_P(RefundFlowTest, ARefundMadeOutsideTheBotIsAppliedOnceThoughDeliveredTwice) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");

  emulator_.refund_outside(kUser, charge);
  const emulator::Message notice = next_bot_message(kUser);
  EXPECT_THAT(notice.text.value_or(""), StartsWith(kRefundNotice + ": 250 ⭐"));
  EXPECT_EQ(balance(), "0.00");

  // The same message again, as Telegram repeats an update: the ledger has it, nothing changes.
  emulator_.inject_raw_update(refund_message(charge, 250, "500_stars"));
  ASSERT_TRUE(wait_for_log("The refund of payment " + charge + " is in the ledger already"))
      << bot_log();
  EXPECT_EQ(balance(), "0.00");
  EXPECT_EQ(bot_texts(kRefundNotice).size(), 1u);

  // Nor can the operator refund it a second time.
  const CommandResult again = command({"refund", charge});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("was refunded already"));

  // The user's /paysupport shows the payment refunded.
  emulator_.send_text(kUser, "/paysupport");
  EXPECT_THAT(next_bot_message(kUser).text.value_or(""),
              ContainsRegex("500\\.00 ₽ · 250 ⭐ · ref #[0-9]+ · возвращён "));
}

TEST_P(RefundFlowTest, ARefundThatWouldTakeTheBalanceBelowZeroIsRefusedUnlessAllowed) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");
  sql("UPDATE balances SET balance_minor = 20000 WHERE tg_id = 5001");  // 300 ₽ spent meanwhile

  const CommandResult refused = command({"refund", charge});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("the balance of user 5001 is 200.00 ₽"));
  EXPECT_THAT(refused.err, HasSubstr("--allow-negative"));
  EXPECT_TRUE(emulator_.requests("refundStarPayment").empty()) << "Telegram was asked";
  EXPECT_EQ(balance(), "200.00");

  const CommandResult allowed = command({"refund", charge, "--allow-negative"});
  ASSERT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(balance(), "-300.00");
}

TEST_P(RefundFlowTest, AnUnknownChargeIsRefusedClearly) {
  start_ledger_bot();
  top_up("stars_amount|100");
  const CommandResult result = command({"refund", "no-such-charge"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err,
              HasSubstr("No payment with the charge id no-such-charge is in the ledger"));
  EXPECT_TRUE(emulator_.requests("refundStarPayment").empty());
}

// Telegram refunded the payment (its support did) but the bot never heard: the operator's refund
// gets CHARGE_ALREADY_REFUNDED, and the command finds the refund among the transactions and
// applies the ledger's side.
TEST_P(RefundFlowTest, ChargeAlreadyRefundedIsCheckedAgainstTheTransactions) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");
  ASSERT_EQ(stop_bot(), 0);
  emulator_.refund_outside(kUser, charge);  // its message waits: the bot is stopped

  const CommandResult result = command({"refund", charge});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("Telegram had refunded it already"));
  EXPECT_EQ(balance(), "0.00");
  EXPECT_EQ(bot_texts(kRefundNotice).size(), 1u);

  // The waiting message finds the refund applied when the bot starts again.
  start_ledger_bot();
  ASSERT_TRUE(wait_for_log("The refund of payment " + charge + " is in the ledger already"))
      << bot_log();
  EXPECT_EQ(balance(), "0.00");
  EXPECT_EQ(bot_texts(kRefundNotice).size(), 1u);
}

TEST_P(RefundFlowTest, ChargeAlreadyRefundedWithoutARefundInTheTransactionsChangesNothing) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");
  emulator_.fail_next("refundStarPayment", 400, "Bad Request: CHARGE_ALREADY_REFUNDED");

  const CommandResult result = command({"refund", charge});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_THAT(result.err, HasSubstr("list no refund of it"));
  EXPECT_EQ(balance(), "500.00");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE refunded_at IS NOT NULL"), "0");
}

}  // namespace
}  // namespace e2e
