// The custom-amount prompt and the typed amount.

#include "stars_pay/module.hpp"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_host.hpp"

namespace {

using framework::InlineKeyboardButton;
using framework::SendInvoiceParams;
using framework::SendMessageParams;
using stars::testing::bot_calls;
using stars::testing::FakeHost;
using stars::testing::kChatId;
using stars_pay::ReplenishBalanceState;

const std::string kEntering = ReplenishBalanceState::entering_custom_amount_stars.state();
const std::string kWaiting = ReplenishBalanceState::waiting_for_payment_confirmation_stars.state();
const std::string kInvalid = "Некорректная сумма. Пожалуйста, введите сумму еще раз:";

// Starts with the module loaded and the state at entering_custom_amount_stars, as if the prompt
// had already been shown. Tests that change the rate build their own FakeHost, so that they can
// set it before load().
class CustomAmount : public ::testing::Test {
protected:
  void SetUp() override {
    host.load();
    host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
  }

  // Covers sendMessage alone; what goes through edit_or_send_message lands in host.shown instead.
  [[nodiscard]] std::vector<std::string> replies() const {
    std::vector<std::string> texts;
    for (const auto& sent : host.bot.calls_of<SendMessageParams>()) texts.push_back(sent.text);
    return texts;
  }

  FakeHost host;
};

TEST(CustomAmountPrompt, ReplacesTheMenuByThePromptThenSetsTheState) {
  FakeHost host;
  host.load();
  host.set_stored_state(ReplenishBalanceState::choosing_amount_stars);
  EXPECT_EQ(host.press("enter_custom_amount_stars"), framework::UpdateOutcome::handled);
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].text, host.texts.ENTER_SUM);
  EXPECT_EQ(host.shown[0].target_message.message_id, stars::testing::kMenuMessageId);
  EXPECT_EQ(host.shown[0].reply_markup,
            (framework::InlineKeyboardMarkup{{{InlineKeyboardButton{
                .text = host.buttons.BACK, .callback_data = "back_to_pay_stars"}}}}));
  EXPECT_EQ(host.stored_state(), kEntering);
  EXPECT_TRUE(bot_calls(host.journal).empty()) << "the callback query is not answered";
}

TEST(CustomAmountPrompt, LeavesTheStateWhenThePromptCannotBeShown) {
  FakeHost host;
  host.load();
  host.set_stored_state(ReplenishBalanceState::choosing_amount_stars);
  host.fail("edit_or_send_message",
            [] { throw framework::TelegramError(400, "Bad Request: chat not found"); });
  EXPECT_EQ(host.press("enter_custom_amount_stars"), framework::UpdateOutcome::failed);
  EXPECT_EQ(host.stored_state(), ReplenishBalanceState::choosing_amount_stars.state());
}

TEST_F(CustomAmount, InvoicesAnAcceptedAmountAndDeletesOnlyTheTypedMessage) {
  EXPECT_EQ(host.type("500"), framework::UpdateOutcome::handled);
  EXPECT_EQ(bot_calls(host.journal),
            (std::vector<std::string>{"bot.deleteMessage", "bot.sendInvoice"}));
  EXPECT_EQ(host.bot.calls_of<framework::DeleteMessageParams>().at(0),
            (framework::DeleteMessageParams{kChatId, 900}))
      << "the user's own message, not the prompt";
  EXPECT_EQ(host.stored_data(), boost::json::parse(R"({"amount":500})").as_object());
  EXPECT_EQ(host.stored_state(), kWaiting);

  const std::string title = "Пополнение баланса на 500 ₽";
  const SendInvoiceParams expected{
      .chat_id = kChatId,
      .title = title,
      .description = title,
      .payload = "500_stars",
      .provider_token = "",
      .currency = "XTR",
      .prices = {{.label = "XTR", .amount = 250}},
      .reply_markup = framework::InlineKeyboardMarkup{
          {{InlineKeyboardButton{.text = "Пополнить", .pay = true}},
           {InlineKeyboardButton{.text = host.buttons.BACK,
                                 .callback_data = "back_to_pay_stars_after_invoice"}}}}};
  EXPECT_EQ(host.bot.calls_of<SendInvoiceParams>().at(0), expected);
}

TEST(CustomAmountInput, TestsDigitsThenTheOneStarMinimum) {
  const std::string too_small_at_2 =
      "Сумма должна быть больше 2. Пожалуйста, введите сумму еще раз:";
  struct Case {
    std::optional<std::string> text;  // absent: a photo
    host::Rate rate;
    std::optional<std::string> reply;  // absent: accepted
    std::int64_t stars;
    const char* payload;
  };
  const Case cases[] = {
      {"2", host::Rate::whole(2), std::nullopt, 1, "2_stars"},
      {"5", host::Rate::whole(2), std::nullopt, 2, "5_stars"},
      {"007", host::Rate::whole(2), std::nullopt, 3, "7_stars"},
      {"٥٠٠", host::Rate::whole(2), std::nullopt, 250, "500_stars"},
      {"1", host::Rate::whole(2), too_small_at_2, 0, ""},
      {"0", host::Rate::whole(2), too_small_at_2, 0, ""},
      {"1", host::Rate::fractional(1.5),
       "Сумма должна быть больше 1.5. Пожалуйста, введите сумму еще раз:", 0, ""},
      {"1", host::Rate::fractional(2.0),
       "Сумма должна быть больше 2.0. Пожалуйста, введите сумму еще раз:", 0, ""},
      {"12.5", host::Rate::whole(2), kInvalid, 0, ""},
      {"-5", host::Rate::whole(2), kInvalid, 0, ""},
      {"+5", host::Rate::whole(2), kInvalid, 0, ""},
      {"1_000", host::Rate::whole(2), kInvalid, 0, ""},
      {"1 000", host::Rate::whole(2), kInvalid, 0, ""},
      {"пятьсот", host::Rate::whole(2), kInvalid, 0, ""},
      {" 500", host::Rate::whole(2), kInvalid, 0, ""},
      {"500 ", host::Rate::whole(2), kInvalid, 0, ""},
      {"", host::Rate::whole(2), kInvalid, 0, ""},
      {"²", host::Rate::whole(2), kInvalid, 0, ""},
      {"12345678901234567890", host::Rate::whole(2), kInvalid, 0, ""},
      // Read as a number, but too large to be priced at a rate of 1 or less.
      {"9223372036854775807", host::Rate::fractional(0.5), kInvalid, 0, ""},
      {"9223372036854775807", host::Rate::fractional(1.0), kInvalid, 0, ""},
      {std::nullopt, host::Rate::whole(2), kInvalid, 0, ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.text.value_or("<photo>");
    FakeHost host;
    host.config.RUB_TO_XTR = c.rate;
    host.load();
    host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
    EXPECT_EQ(host.type(c.text), framework::UpdateOutcome::handled) << what;
    if (c.reply) {
      EXPECT_EQ(bot_calls(host.journal), (std::vector<std::string>{"bot.sendMessage"})) << what;
      const auto sent = host.bot.calls_of<SendMessageParams>();
      EXPECT_EQ(sent.at(0).text, *c.reply) << what;
      EXPECT_EQ(sent.at(0).reply_markup, std::nullopt) << what;
      EXPECT_EQ(host.stored_state(), kEntering) << what;
      EXPECT_TRUE(host.stored_data().empty()) << what;
    } else {
      const auto invoices = host.bot.calls_of<SendInvoiceParams>();
      ASSERT_EQ(invoices.size(), 1u) << what;
      EXPECT_EQ(invoices[0].prices.at(0).amount, c.stars) << what;
      EXPECT_EQ(invoices[0].payload, c.payload) << what;
      EXPECT_EQ(host.stored_state(), kWaiting) << what;
    }
    EXPECT_TRUE(host.shown.empty()) << what << ": typed messages get new messages";
  }
}

TEST_F(CustomAmount, LetsTheUserTypeAgainAfterARefusal) {
  host.type("сто");
  host.type("100");
  EXPECT_EQ(replies(), (std::vector<std::string>{kInvalid}));
  EXPECT_EQ(host.bot.calls_of<SendInvoiceParams>().size(), 1u);
  EXPECT_EQ(host.stored_state(), kWaiting);
  // The state now waits for the payment, so the count stays at the one invoice for "100".
  host.type("200");
  EXPECT_EQ(host.bot.calls_of<SendInvoiceParams>().size(), 1u) << "no longer taken as an amount";
}

TEST(CustomAmountFailures, ReportsAFailedInvoiceWithANewMessage) {
  struct Case {
    const char* method;
    const char* error;
  };
  for (const auto& [method, error] :
       {Case{"deleteMessage", "Bad Request: message can't be deleted"},
        Case{"sendInvoice", "Bad Request: STARS_INVOICE_INVALID"}}) {
    FakeHost host;
    host.load();
    host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
    host.bot.fail(method, error);
    EXPECT_EQ(host.type("500"), framework::UpdateOutcome::handled) << method;
    const auto logs = host.logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].level, spdlog::level::err);
    EXPECT_EQ(logs[0].text, std::string("Ошибка при создании платежа: ") + error);
    const auto sent = host.bot.calls_of<SendMessageParams>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].text, "Произошла ошибка при создании платежа.");
    EXPECT_TRUE(host.shown.empty());
    EXPECT_EQ(host.stored_state(), kWaiting);
    EXPECT_EQ(host.stored_data().at("amount").as_int64(), 500);
    host.type("600");
    EXPECT_EQ(host.bot.calls_of<SendMessageParams>().size(), 1u)
        << "a later text is not handled here";
  }
}

TEST(CustomAmountInput, AnAmountNoInvoiceCanCarryIsRefusedAndLoggedAsTheUsersDoing) {
  // Telegram takes at most 10000 Stars in one invoice and 32 characters in its title;
  // "Пополнение баланса на {amount} ₽" is 32 characters with eight digits.
  struct Case {
    const char* typed;
    host::Rate rate;
    std::optional<std::string> why;  // absent: invoiced
  };
  const Case cases[] = {
      {"20000", host::Rate::whole(2), std::nullopt},
      {"20001", host::Rate::whole(2), std::nullopt},  // still 10000 Stars
      {"20002", host::Rate::whole(2), "it costs 10001 Stars, and Telegram takes at most 10000"},
      {"12345678", host::Rate::whole(100000), std::nullopt},
      {"123456789", host::Rate::whole(100000),
       "its invoice title 'Пополнение баланса на 123456789 ₽' is 33 characters long"},
      {"9223372036854775807", host::Rate::whole(2), "it costs 4611686018427387903 Stars"},
      {"9223372036854775807", host::Rate::fractional(0.5), "its price in Stars is past"},
      {"9223372036854775808", host::Rate::whole(2), "past the largest whole number the bot reads"},
      {"12345678901234567890", host::Rate::whole(2), "past the largest whole number the bot reads"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.config.RUB_TO_XTR = c.rate;
    host.load();
    host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
    EXPECT_EQ(host.type(c.typed), framework::UpdateOutcome::handled) << c.typed;
    const auto logs = host.logs();
    if (!c.why) {
      EXPECT_EQ(host.bot.calls_of<SendInvoiceParams>().size(), 1u) << c.typed;
      EXPECT_TRUE(logs.empty()) << c.typed;
      continue;
    }
    EXPECT_EQ(bot_calls(host.journal), (std::vector<std::string>{"bot.sendMessage"})) << c.typed;
    EXPECT_EQ(host.bot.calls_of<SendMessageParams>().at(0).text, kInvalid) << c.typed;
    EXPECT_EQ(host.stored_state(), kEntering) << c.typed << ": the user may type another";
    ASSERT_EQ(logs.size(), 1u) << c.typed;
    EXPECT_EQ(logs[0].level, spdlog::level::warn) << c.typed;
    EXPECT_THAT(logs[0].text, ::testing::StartsWith(std::string("The typed amount ") + c.typed +
                                                    " was refused, no invoice can carry it: "));
    EXPECT_THAT(logs[0].text, ::testing::HasSubstr(*c.why));
    EXPECT_THAT(logs[0].text, ::testing::Not(::testing::HasSubstr("DEFAULT_PAYMENT_MESSAGE")));
  }
  // A text that is no amount at all is nothing to log.
  FakeHost host;
  host.load();
  host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
  host.type("12.5");
  EXPECT_TRUE(host.logs().empty());
}

// stars_price throws for a zero rate. A price out of range is answered as an invalid amount, but
// this error leaves the handler. It strikes before anything is recorded or changed: the journal is
// empty and the state still expects an amount.
TEST(CustomAmountFailures, AZeroRateFailsUncaught) {
  FakeHost host;
  host.config.RUB_TO_XTR = host::Rate::unchecked(std::int64_t{0});
  host.load();
  host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
  EXPECT_EQ(host.type("500"), framework::UpdateOutcome::failed);
  EXPECT_TRUE(host.journal.empty());
  EXPECT_EQ(host.stored_state(), kEntering);
}

}  // namespace
