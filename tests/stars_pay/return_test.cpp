// The back buttons of the prompt and of an invoice.

#include "stars_pay/module.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "host/database_errors.hpp"

namespace {

using stars::testing::bot_calls;
using stars::testing::FakeHost;
using stars_pay::ReplenishBalanceState;

const std::string kChoosing = ReplenishBalanceState::choosing_amount_stars.state();

class Back : public ::testing::Test {
protected:
  void SetUp() override { host.load(); }
  FakeHost host;
};

TEST_F(Back, FromThePromptShowsTheMenuInItsPlace) {
  host.press("enter_custom_amount_stars");
  host.press("back_to_pay_stars");
  ASSERT_EQ(host.shown.size(), 2u);
  EXPECT_EQ(host.shown[1].text, host.texts.AMOUNT_TEXT);
  EXPECT_EQ(host.shown[1].target_message.message_id, stars::testing::kMenuMessageId);
  EXPECT_TRUE(bot_calls(host.journal).empty()) << "nothing deleted, nothing answered";
  EXPECT_EQ(host.stored_state(), kChoosing);
  EXPECT_EQ(host.type("500"), framework::UpdateOutcome::unhandled)
      << "no longer taken as an amount";
}

TEST_F(Back, FromAnInvoiceDeletesItThenShowsTheMenu) {
  host.press("stars_amount|500");
  host.journal.clear();
  auto invoice_message = host.menu_message();
  invoice_message.message_id = 1000;
  invoice_message.text.reset();
  invoice_message.invoice =
      framework::types::Invoice{.title = "t", .currency = "XTR", .total_amount = 250};
  host.press("back_to_pay_stars_after_invoice", invoice_message);

  EXPECT_EQ(host.journal.at(0), "bot.deleteMessage");
  EXPECT_EQ(host.bot.calls_of<framework::DeleteMessageParams>().back().message_id, 1000);
  EXPECT_EQ(host.journal.at(1), "get_key_count(42)");
  EXPECT_TRUE(host.logs().empty());
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].text, host.texts.AMOUNT_TEXT);
  EXPECT_EQ(host.shown[0].target_message.message_id, 1000) << "edit_or_send_message sends it anew";
  EXPECT_EQ(host.stored_state(), kChoosing);
  EXPECT_EQ(host.stored_data().at("amount").as_int64(), 500) << "the amount entry stays";
}

TEST_F(Back, FromAnInvoiceAlreadyGoneWarnsOnceAndShowsTheMenu) {
  host.bot.fail("deleteMessage", "Bad Request: message to delete not found");
  EXPECT_EQ(host.press("back_to_pay_stars_after_invoice"), framework::UpdateOutcome::handled);
  const auto logs = host.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(
      logs[0],
      (stars::testing::LogRecord{
          spdlog::level::warn,
          "Не удалось удалить сообщение с инвойсом: Bad Request: message to delete not found"}));
  EXPECT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.stored_state(), kChoosing);
}

TEST_F(Back, FromAnInvoiceWithoutAMessageStillTriesTheMenu) {
  EXPECT_EQ(host.press("back_to_pay_stars_after_invoice", std::nullopt),
            framework::UpdateOutcome::failed)
      << "the menu itself needs the message";
  ASSERT_EQ(host.logs().size(), 1u);
  EXPECT_TRUE(host.logs()[0].text.starts_with("Не удалось удалить сообщение с инвойсом: "));
}

TEST(BackFailures, AFailureInsideTheMenuEndsEitherHandler) {
  for (const char* data : {"back_to_pay_stars", "back_to_pay_stars_after_invoice"}) {
    FakeHost host;
    host.load();
    host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
    host.fail("get_key_count", [] { throw host::DatabaseError("database is locked"); });
    EXPECT_EQ(host.press(data), framework::UpdateOutcome::failed) << data;
    EXPECT_TRUE(host.shown.empty()) << data;
    EXPECT_EQ(host.stored_state(), ReplenishBalanceState::entering_custom_amount_stars.state())
        << data;
    const bool deleted = bot_calls(host.journal) == std::vector<std::string>{"bot.deleteMessage"};
    EXPECT_EQ(deleted, std::string(data) == "back_to_pay_stars_after_invoice") << data;
  }
}

}  // namespace
