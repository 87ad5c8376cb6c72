// Payment support with the real bot process: /paysupport with the user's payments and the way to
// the support (SUPPORT_CONTACT), the question passed to the support chat (SUPPORT_CHAT_ID),
// /terms, and the command menu set at start.

#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "host/texts.hpp"

namespace e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t kUser = 5001;
constexpr std::int64_t kOperator = 7001;  // the support chat: a private chat with an operator

const std::string kAskQuestion =
    "✍️ Напишите ваш вопрос одним сообщением — мы передадим его в поддержку.";
const std::string kQuestionPassed =
    "✅ Спасибо! Ваш вопрос передан в поддержку, мы скоро с вами свяжемся.";
const std::string kQuestionNotPassed =
    "😔 Не удалось передать вопрос в поддержку. Попробуйте ещё раз позже: /paysupport";

class SupportFlowTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
    add_user(kOperator);
  }

  // Tops the user's balance up with a preset; gives the payment's Telegram charge id.
  std::string top_up(const std::string& preset) {
    const emulator::Message menu = open_stars_menu(kUser);
    const emulator::Message invoice = choose_preset(kUser, menu.message_id, preset);
    const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
    if (!payment.ok || !payment.telegram_payment_charge_id)
      fail("the payment failed: " + payment.error);
    next_bot_message(kUser);  // the notice
    return *payment.telegram_payment_charge_id;
  }

  std::string paysupport() {
    emulator_.send_text(kUser, "/paysupport");
    return next_bot_message(kUser).text.value_or("");
  }

  // The line of a payment in /paysupport's list, with the Stars paid for it.
  static std::string payment_line(const std::string& amount, const std::string& stars,
                                  const std::string& reference) {
    return "• [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} · " + amount + " ₽ · " + stars +
           " ⭐ · ref " + reference;
  }

  [[nodiscard]] std::vector<std::string> support_chat_texts() const {
    std::vector<std::string> texts;
    for (const auto& message : emulator_.messages(kOperator)) {
      if (message.text) texts.push_back(*message.text);
    }
    return texts;
  }
};

TEST_F(SupportFlowTest, PaySupportShowsTheTextAndTheLastPaymentsNewestFirst) {
  start_bot();
  EXPECT_EQ(paysupport(), host::Texts{}.PAYSUPPORT_TEXT + "\n\nПлатежей пока нет.");

  // The emulator's charge ids share their last characters, as Telegram's may: the references
  // are the ledger's own ids, one per payment.
  top_up("stars_amount|500");
  top_up("stars_amount|100");
  top_up("stars_amount|100");
  const std::string text = paysupport();
  EXPECT_THAT(text, StartsWith(host::Texts{}.PAYSUPPORT_TEXT + "\n\nВаши последние платежи:\n"));
  EXPECT_THAT(text, ContainsRegex(payment_line("100\\.00", "50", "#3") + "\n" +
                                  payment_line("100\\.00", "50", "#2") + "\n" +
                                  payment_line("500\\.00", "250", "#1") + "$"));
  EXPECT_THAT(text, Not(HasSubstr(kAskQuestion))) << "no support chat to pass a question to";
  EXPECT_THAT(text, Not(HasSubstr("Напишите в поддержку"))) << "no contact to name";

  // Without a support chat the next text is nobody's question: /terms answers next, and
  // nothing went anywhere but the user's chat.
  emulator_.send_text(kUser, "Где мои звёзды?");
  emulator_.send_text(kUser, "/terms");
  EXPECT_EQ(next_bot_message(kUser).text, host::Texts{}.TERMS_TEXT);
  for (const auto& request : emulator_.requests("sendMessage")) {
    EXPECT_EQ(request.params.at("chat_id"), kUser) << boost::json::serialize(request.params);
  }
}

TEST_F(SupportFlowTest, TheQuestionGoesToTheSupportChatWithTheUserAndTheReference) {
  start_bot({"SUPPORT_CHAT_ID=" + std::to_string(kOperator)});
  const std::string charge = top_up("stars_amount|500");
  const std::string text = paysupport();
  EXPECT_THAT(text, ContainsRegex(payment_line("500\\.00", "250", "#1")));
  EXPECT_THAT(text, EndsWith("\n\n" + kAskQuestion));

  // The conversation waits for the question in storage, not in the process: a bot started
  // again (or another replica) takes it.
  ASSERT_EQ(stop_bot(), 0);
  start_bot({"SUPPORT_CHAT_ID=" + std::to_string(kOperator)});
  emulator_.send_text(kUser, "Где мои звёзды?");
  EXPECT_EQ(next_bot_message(kUser).text, kQuestionPassed);

  const std::vector<std::string> passed = support_chat_texts();
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_THAT(passed[0], HasSubstr("User5001 (@user5001), id 5001"));
  // The reference the user sees, and the charge id `stars-bot refund` takes.
  EXPECT_THAT(passed[0], ContainsRegex("#1 \\(500\\.00 ₽, [0-9: -]+, charge " + charge + "\\)"));
  EXPECT_THAT(passed[0], EndsWith("\n\nГде мои звёзды?"));

  // One question per /paysupport: the next text is not passed on.
  emulator_.send_text(kUser, "И ещё одно");
  emulator_.send_text(kUser, "/terms");
  EXPECT_EQ(next_bot_message(kUser).text, host::Texts{}.TERMS_TEXT);
  EXPECT_EQ(support_chat_texts().size(), 1u);
}

TEST_F(SupportFlowTest, TheContactTellsTheUserWhereToWrite) {
  struct Case {
    std::vector<std::string> settings;
    std::string ending;  // of the /paysupport text
  };
  const std::string chat = "SUPPORT_CHAT_ID=" + std::to_string(kOperator);
  const Case cases[] = {
      {{"SUPPORT_CONTACT=@shop_support"},
       "\n\n✉️ Напишите в поддержку: @shop_support"},
      {{"SUPPORT_CONTACT=https://example.com/help"},
       "\n\n✉️ Напишите в поддержку: https://example.com/help"},
      {{"SUPPORT_CONTACT=@shop_support", chat},
       "\n\n" + kAskQuestion + "\nИли напишите напрямую: @shop_support"},
  };
  for (const auto& c : cases) {
    start_bot(c.settings);
    EXPECT_THAT(paysupport(), EndsWith(c.ending));
    ASSERT_EQ(stop_bot(), 0);
  }
}

TEST_F(SupportFlowTest, AQuestionTheSupportChatRefusesIsReportedToTheUser) {
  start_bot({"SUPPORT_CHAT_ID=-1001234567890"});  // a group the bot is not in
  EXPECT_THAT(paysupport(), EndsWith(kAskQuestion));
  emulator_.send_text(kUser, "Где мои звёзды?");
  EXPECT_EQ(next_bot_message(kUser).text, kQuestionNotPassed);
  EXPECT_TRUE(wait_for_log("SUPPORT_CHAT_ID")) << bot_log();
}

TEST_F(SupportFlowTest, TheCommandMenuIsSetOnlyWhenItDiffers) {
  start_bot();
  const auto set = emulator_.requests("setMyCommands");
  ASSERT_EQ(set.size(), 1u);
  const boost::json::value expected = boost::json::parse(R"({"commands": [
    {"command": "start", "description": "Главный экран и баланс"},
    {"command": "paysupport", "description": "Поддержка по платежам"},
    {"command": "terms", "description": "Условия"}
  ]})");
  EXPECT_EQ(boost::json::value(set.front().params), expected)
      << boost::json::serialize(set.front().params);

  ASSERT_EQ(stop_bot(), 0);
  start_bot();
  EXPECT_EQ(emulator_.requests("getMyCommands").size(), 2u);
  EXPECT_EQ(emulator_.requests("setMyCommands").size(), 1u) << "the same menu was set again";
}

}  // namespace
}  // namespace e2e
