// `stars-bot reconcile` with the real bot process: a payment whose update Telegram dropped is
// found and credited once, also by two reconciles at once while the bot runs; a payload the bot
// never credits is reported and not credited; a refund made while the bot was away is applied
// once.

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

class ReconcileFlowTest : public LedgerTest {};

INSTANTIATE_TEST_SUITE_P(Engines, ReconcileFlowTest,
                         ::testing::Values(LedgerEngine::sqlite, LedgerEngine::postgresql),
                         ledger_engine_name);

TEST_P(ReconcileFlowTest, APaymentWhoseUpdateWasDroppedIsCreditedOnceByApply) {
  start_ledger_bot();
  top_up("stars_amount|100");
  const std::string dropped = pay_unheard("stars_amount|500");
  ASSERT_EQ(balance(), "100.00");

  const CommandResult report = command({"reconcile"});
  EXPECT_EQ(report.exit_code, 1) << report.out << report.err;
  EXPECT_THAT(report.out, HasSubstr("missing credit  " + dropped +
                                    "  user 5001  250 ⭐  payload "
                                    "\"500_stars\": 500.00 ₽ not credited"));
  EXPECT_EQ(balance(), "100.00") << "a report changes nothing";

  const CommandResult applied = command({"reconcile", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.out << applied.err;
  EXPECT_THAT(applied.out, HasSubstr("→ credited 500.00 ₽"));
  EXPECT_EQ(balance(), "600.00");
  ASSERT_TRUE(emulator_.wait_for([&] { return bot_texts(kPaymentNotice).size() == 2; }, kWait));
  EXPECT_EQ(
      bot_texts(kPaymentNotice).back(),
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");

  const CommandResult again = command({"reconcile", "--apply"});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_THAT(again.out, HasSubstr("The ledger matches Telegram"));
  EXPECT_EQ(balance(), "600.00");
  EXPECT_EQ(bot_texts(kPaymentNotice).size(), 2u);
}

// Two reconciles from cron that start together, while the bot runs: the keyed credit decides
// which one credits each payment, and only that one tells the user.
TEST_P(ReconcileFlowTest, TwoReconcilesAtOnceCreditEachDroppedPaymentOnce) {
  start_ledger_bot();
  constexpr int kDropped = 4;
  for (int i = 0; i < kDropped; ++i) pay_unheard("stars_amount|100");
  ASSERT_EQ(balance(), "0.00");

  std::vector<std::unique_ptr<ChildProcess>> reconciles;
  for (int i = 0; i < 2; ++i) {
    const std::string name = "reconcile-" + std::to_string(i);
    reconciles.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{STARS_BOT_PATH, "reconcile", "--apply"}, ledger_environment(),
        directory_.path() / (name + ".out"), directory_.path() / (name + ".err")));
  }
  for (int i = 0; i < 2; ++i) {
    const std::string name = "reconcile-" + std::to_string(i);
    EXPECT_EQ(reconciles[static_cast<std::size_t>(i)]->wait_exit(kWait), 0)
        << read_file(directory_.path() / (name + ".out"))
        << read_file(directory_.path() / (name + ".err"));
  }

  EXPECT_EQ(balance(), "400.00");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE credited" +
                std::string(GetParam() == LedgerEngine::sqlite ? " = 1" : "")),
            std::to_string(kDropped));
  ASSERT_TRUE(
      emulator_.wait_for([&] { return bot_texts(kPaymentNotice).size() >= kDropped; }, kWait));
  EXPECT_EQ(bot_texts(kPaymentNotice).size(), static_cast<std::size_t>(kDropped))
      << "each payment told once";
  EXPECT_EQ(command({"reconcile"}).exit_code, 0);
}

// More transactions than one page of getStarTransactions holds: every page is read.
TEST_P(ReconcileFlowTest, EveryPageOfTheTransactionsIsRead) {
  start_ledger_bot();
  constexpr int kPayments = 130;
  for (int i = 0; i < kPayments; ++i) {
    emulator_.pay_altered_invoice(kUser, "10_stars", 5, "XTR", emulator::PaymentUpdate::dropped);
  }
  const CommandResult applied = command({"reconcile", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.out;
  EXPECT_THAT(applied.out, HasSubstr("Telegram: 130 payment(s), 0 refund(s)"));
  EXPECT_EQ(balance(), "1300.00");
  EXPECT_EQ(emulator_.requests("getStarTransactions").size(), 2u) << "two pages of 100";
}

TEST_P(ReconcileFlowTest, APayloadTheBotNeverCreditsIsReportedAndNotCredited) {
  start_ledger_bot();
  const std::string unheard = emulator_.pay_altered_invoice(kUser, "-100_stars", 50, "XTR",
                                                            emulator::PaymentUpdate::dropped);

  const CommandResult applied = command({"reconcile", "--apply"});
  EXPECT_EQ(applied.exit_code, 1) << applied.out;
  EXPECT_THAT(applied.out, HasSubstr("refused payload  " + unheard));
  EXPECT_THAT(applied.out, HasSubstr("not positive"));
  EXPECT_THAT(applied.out, HasSubstr("refused, not refunded  " + unheard));
  EXPECT_EQ(balance(), "");  // never credited: the user has no balance at all
  EXPECT_EQ(
      sql("SELECT amount_minor FROM payments WHERE telegram_payment_charge_id = '" + unheard + "'"),
      "0");
  EXPECT_TRUE(bot_texts(kPaymentNotice).empty());

  // The operator gives the Stars back; then all matches.
  const CommandResult refunded = command({"refund", unheard});
  EXPECT_EQ(refunded.exit_code, 0) << refunded.err;
  const CommandResult after = command({"reconcile"});
  EXPECT_EQ(after.exit_code, 0) << after.out;
}

TEST_P(ReconcileFlowTest, APaymentInAnotherCurrencyIsRefusedByTheBotAndShownByReconcile) {
  start_ledger_bot();
  const std::string charge = emulator_.pay_altered_invoice(kUser, "500_stars", 250, "USD");
  ASSERT_TRUE(wait_for_log("the payment's currency is 'USD', not XTR (charge id " + charge + ")"))
      << bot_log();
  ASSERT_TRUE(wait_for_log("recorded as refused")) << bot_log();
  EXPECT_NE(balance(), "500.00");

  const CommandResult report = command({"reconcile"});
  EXPECT_EQ(report.exit_code, 1);
  EXPECT_THAT(report.out, HasSubstr("refused, not refunded  " + charge));
}

TEST_P(ReconcileFlowTest, ARefundMadeWhileTheBotWasAwayIsAppliedOnce) {
  start_ledger_bot();
  const std::string charge = top_up("stars_amount|500");
  ASSERT_EQ(stop_bot(), 0);
  emulator_.refund_outside(kUser, charge);  // its message waits for the bot

  const CommandResult applied = command({"reconcile", "--apply"});
  EXPECT_EQ(applied.exit_code, 0) << applied.out;
  EXPECT_THAT(applied.out, HasSubstr("missing refund  " + charge));
  EXPECT_EQ(balance(), "0.00");
  EXPECT_EQ(bot_texts(kRefundNotice).size(), 1u);

  start_ledger_bot();
  ASSERT_TRUE(wait_for_log("The refund of payment " + charge + " is in the ledger already"))
      << bot_log();
  EXPECT_EQ(balance(), "0.00");
  EXPECT_EQ(bot_texts(kRefundNotice).size(), 1u);
  EXPECT_EQ(command({"reconcile", "--apply"}).exit_code, 0);
}

// Transactions the bot would never have credited as payment messages, listed among its own:
// reconcile --apply reports them and credits nothing; a transaction listed twice is one.
TEST_P(ReconcileFlowTest, ApplyCreditsOnlyWhatTheBotWouldHaveCredited) {
  start_ledger_bot();
  const std::string dropped = pay_unheard("stars_amount|500");
  const auto odd = [](const std::string& id, const std::string& amount, const std::string& type,
                      const std::string& user) {
    return R"({"id":")" + id + R"(","amount":)" + amount +
           R"(,"date":1766300000,"source":{"type":"user","transaction_type":")" + type +
           R"(","user":{"id":)" + user +
           R"(,"is_bot":false,"first_name":"X"},)"
           R"("invoice_payload":"500_stars"}})";
  };
  emulator_.add_star_transaction(odd("gift", "250", "gift_purchase", "5001"));
  emulator_.add_star_transaction(odd("user-zero", "250", "invoice_payment", "0"));
  emulator_.add_star_transaction(odd("user-negative", "250", "invoice_payment", "-100"));
  emulator_.add_star_transaction(odd("no-stars", "0", "invoice_payment", "5001"));
  emulator_.add_star_transaction(odd("negative-stars", "-250", "invoice_payment", "5001"));
  emulator_.add_star_transaction(odd(dropped, "250", "invoice_payment", "5001"));  // listed twice

  const CommandResult applied = command({"reconcile", "--apply"});
  EXPECT_EQ(applied.exit_code, 1) << applied.out << applied.err;
  for (const char* id : {"gift", "user-zero", "user-negative", "no-stars", "negative-stars"}) {
    EXPECT_THAT(applied.out, HasSubstr(std::string("not a payment  ") + id)) << applied.out;
  }
  EXPECT_THAT(applied.out, HasSubstr("listed 1 transaction(s) again")) << applied.out;
  EXPECT_EQ(balance(), "500.00") << "the dropped payment, once";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments"), "1");
  EXPECT_EQ(balance(0), "") << "no user 0";
  ASSERT_TRUE(emulator_.wait_for([&] { return bot_texts(kPaymentNotice).size() == 1; }, kWait));
}

// A server whose pages never end (every page full, the same transactions again): reconcile stops
// reading and says so, instead of running until it is killed.
TEST_P(ReconcileFlowTest, PagesThatNeverEndAreNotReadForEver) {
  start_ledger_bot();
  top_up("stars_amount|100");
  emulator_.repeat_star_transaction_pages();

  const CommandResult report = command({"reconcile"});
  EXPECT_EQ(report.exit_code, 1) << report.out << report.err;
  EXPECT_THAT(report.err, HasSubstr("listed only transactions listed before; stopped reading"))
      << report.err;
  EXPECT_LE(emulator_.requests("getStarTransactions").size(), 3u);
}

}  // namespace
}  // namespace e2e
