// A preset amount pressed in the menu, and the invoice it leads to.

#include "stars_pay/module.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "support/run_awaitable.hpp"

namespace {

using framework::InlineKeyboardButton;
using framework::SendInvoiceParams;
using framework::TelegramError;
using stars::testing::bot_calls;
using stars::testing::FakeHost;
using stars::testing::kChatId;
using stars_pay::ReplenishBalanceState;

// The states in their stored string form, because stored_state() returns a string and not a State.
const std::string kChoosing = ReplenishBalanceState::choosing_amount_stars.state();
const std::string kWaiting = ReplenishBalanceState::waiting_for_payment_confirmation_stars.state();

// Starts from the state the menu leaves behind. Tests can then tell a refused amount, which stays
// in choosing, from an accepted one, which moves on to waiting.
class PresetAmount : public ::testing::Test {
protected:
  void SetUp() override {
    host.load();
    // The handler itself does not depend on this state: the price tests below press a preset
    // without setting one and still get an invoice.
    host.set_stored_state(ReplenishBalanceState::choosing_amount_stars);
  }
  FakeHost host;
};

TEST_F(PresetAmount, ReplacesTheMenuByAStarsInvoice) {
  EXPECT_EQ(host.press("stars_amount|500"), framework::UpdateOutcome::handled);

  EXPECT_EQ(host.stored_data(), boost::json::parse(R"({"amount":500})").as_object());
  EXPECT_EQ(host.stored_state(), kWaiting);
  EXPECT_EQ(bot_calls(host.journal),
            (std::vector<std::string>{"bot.deleteMessage", "bot.sendInvoice"}));
  EXPECT_EQ(host.bot.calls_of<framework::DeleteMessageParams>().at(0),
            (framework::DeleteMessageParams{kChatId, stars::testing::kMenuMessageId}));

  const auto invoice = host.bot.calls_of<SendInvoiceParams>().at(0);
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
          {{InlineKeyboardButton{.text = host.buttons.PAY, .pay = true}},
           {InlineKeyboardButton{.text = host.buttons.BACK,
                                 .callback_data = "back_to_pay_stars_after_invoice"}}}}};
  EXPECT_EQ(invoice, expected);
  EXPECT_TRUE(host.shown.empty());
  EXPECT_TRUE(host.logs().empty());
}

TEST(PresetAmountPrice, DividesByTheRateAndKeepsTheAmountInThePayload) {
  struct Case {
    const char* data;
    host::Rate rate;
    std::int64_t stars;
    const char* payload;
    std::int64_t stored;
  };
  // The division drops the fraction instead of rounding to nearest: 100 / 3 gives 33, 100 / 1.5 is
  // 66.67 and gives 66, and 7 / 2 is 3.5 and gives 3. The number parser accepts surrounding
  // spaces, leading zeros, a plus sign and underscores between digits. Payload and stored amount
  // hold the parsed number, so " 0100 " becomes "100_stars".
  const Case cases[] = {
      {"stars_amount|100", host::Rate::whole(3), 33, "100_stars", 100},
      {"stars_amount|100", host::Rate::fractional(1.5), 66, "100_stars", 100},
      {"stars_amount| 0100 ", host::Rate::whole(2), 50, "100_stars", 100},
      {"stars_amount|1_000", host::Rate::whole(2), 500, "1000_stars", 1000},
      {"stars_amount|+7", host::Rate::whole(2), 3, "7_stars", 7},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // The rate has to be in place before load(), which passes it to the module, so every case
    // needs a host of its own.
    host.config.RUB_TO_XTR = c.rate;
    host.load();
    host.press(c.data);
    const auto invoices = host.bot.calls_of<SendInvoiceParams>();
    ASSERT_EQ(invoices.size(), 1u) << c.data;
    EXPECT_EQ(invoices[0].prices.at(0).amount, c.stars) << c.data;
    EXPECT_EQ(invoices[0].payload, c.payload) << c.data;
    EXPECT_EQ(host.stored_data().at("amount").as_int64(), c.stored) << c.data;
  }
}

// The inputs cover an empty amount, letters, a fraction, a second bar and a number of twenty
// digits, which is beyond the 64-bit range of about 9.2e18. They all end in the same reply.
TEST_F(PresetAmount, RefusesAmountTextsThatAreNotWholeNumbers) {
  for (const char* data : {"stars_amount|", "stars_amount|abc", "stars_amount|99.5",
                           "stars_amount|100|200", "stars_amount|99999999999999999999"}) {
    // This host hides the fixture's one, so the counts and the stored state checked below belong
    // to a single input.
    FakeHost host;
    host.load();
    host.set_stored_state(ReplenishBalanceState::choosing_amount_stars);
    EXPECT_EQ(host.press(data), framework::UpdateOutcome::handled) << data;
    ASSERT_EQ(host.shown.size(), 1u) << data;
    EXPECT_EQ(host.shown[0].text, "Некорректная сумма.") << data;
    EXPECT_EQ(host.shown[0].reply_markup, std::nullopt) << data;
    EXPECT_EQ(host.shown[0].target_message.message_id, stars::testing::kMenuMessageId);
    // The amount is checked before anything changes: the menu is still there, no data is stored
    // and the user can pick again.
    EXPECT_TRUE(bot_calls(host.journal).empty()) << data << ": nothing deleted, no invoice";
    EXPECT_TRUE(host.stored_data().empty()) << data;
    EXPECT_EQ(host.stored_state(), kChoosing) << data;
  }
}

// Calling the handler directly skips the router's filters and the middleware. Data without a bar
// gets its own reply, different from the one for a bad number.
TEST_F(PresetAmount, RefusesDataWithoutABarWhenCalledDirectly) {
  auto query = host.callback_query("stars_amount", host.menu_message());
  // This context shares its storage and key with stored_state(), so the check at the end sees
  // whatever the handler writes.
  auto state = host.context();
  stars::testing::run_awaitable(host.module->process_amount_selection(query, state));
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].text, "Неверные данные для выбора суммы.");
  EXPECT_EQ(host.shown[0].reply_markup, std::nullopt);
  EXPECT_TRUE(bot_calls(host.journal).empty());
  EXPECT_EQ(host.stored_state(), kChoosing);
}

TEST(PresetAmountFailures, ReportsAFailedInvoiceAndStaysWaiting) {
  struct Case {
    const char* what;
    const char* data;
    const char* failing_method;  // the Bot API call that fails, if any
    const char* error_text;
    std::vector<std::string> bot_calls;
  };
  const Case cases[] = {
      {"menu message not deletable",
       "stars_amount|500",
       "deleteMessage",
       "Bad Request: message can't be deleted",
       {"bot.deleteMessage"}},
      {"invoice refused after the deletion",
       "stars_amount|500",
       "sendInvoice",
       "Bad Request: STARS_INVOICE_INVALID",
       {"bot.deleteMessage", "bot.sendInvoice"}},
      {"zero amount refused by Telegram",
       "stars_amount|0",
       "sendInvoice",
       "Bad Request: total price must be positive",
       {"bot.deleteMessage", "bot.sendInvoice"}},
      {"negative amount refused by Telegram",
       "stars_amount|-5",
       "sendInvoice",
       "Bad Request: total price must be positive",
       {"bot.deleteMessage", "bot.sendInvoice"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.load();
    host.bot.fail(c.failing_method, c.error_text);
    EXPECT_EQ(host.press(c.data), framework::UpdateOutcome::handled) << c.what;
    EXPECT_EQ(bot_calls(host.journal), c.bot_calls) << c.what;
    const auto logs = host.logs();
    ASSERT_EQ(logs.size(), 1u) << c.what;
    EXPECT_EQ(logs[0].level, spdlog::level::err);
    EXPECT_EQ(logs[0].text, std::string("Ошибка при создании платежа: ") + c.error_text) << c.what;
    ASSERT_EQ(host.shown.size(), 1u) << c.what;
    EXPECT_EQ(host.shown[0].text, "Произошла ошибка при создании платежа.");
    EXPECT_EQ(host.shown[0].reply_markup, std::nullopt);
    EXPECT_EQ(host.stored_state(), kWaiting) << c.what;
    EXPECT_TRUE(host.stored_data().contains("amount")) << c.what;
  }
}

// Variant 0 makes the price a division by zero, and variant 1 gives the template a placeholder the
// module does not fill. Both break after the menu is deleted and before sendInvoice, hence the
// single bot call.
TEST(PresetAmountFailures, AZeroRateOrABrokenTemplateIsCaughtLikeARefusal) {
  for (int variant = 0; variant < 2; ++variant) {
    FakeHost host;
    if (variant == 0) host.config.RUB_TO_XTR = host::Rate::unchecked(std::int64_t{0});
    if (variant == 1) host.texts.DEFAULT_PAYMENT_MESSAGE = "Пополнение на {sum}";
    host.load();
    EXPECT_EQ(host.press("stars_amount|500"), framework::UpdateOutcome::handled);
    EXPECT_EQ(bot_calls(host.journal), (std::vector<std::string>{"bot.deleteMessage"}));
    ASSERT_EQ(host.logs().size(), 1u);
    // Just the prefix is compared, because the rest of the line depends on which error was raised.
    EXPECT_TRUE(host.logs()[0].text.starts_with("Ошибка при создании платежа: "));
    EXPECT_EQ(host.shown.at(0).text, "Произошла ошибка при создании платежа.");
  }
}

TEST_F(PresetAmount, UncaughtFailuresGoToTheDispatcher) {
  host.fail("edit_or_send_message",
            [] { throw TelegramError(403, "Forbidden: bot was blocked by the user"); });
  host.bot.fail("sendInvoice", "Bad Request: STARS_INVOICE_INVALID");
  EXPECT_EQ(host.press("stars_amount|500"), framework::UpdateOutcome::failed)
      << "a failure of the error message itself is not caught";
  EXPECT_EQ(host.dispatcher_errors.size(), 1u);
}

// Covers both an accepted and a refused amount, since the two take different paths through the
// handler.
TEST_F(PresetAmount, DoesNotAnswerTheCallbackQuery) {
  host.press("stars_amount|500");
  host.press("stars_amount|x");
  EXPECT_TRUE(host.bot.calls_of<framework::AnswerCallbackQueryParams>().empty());
}

}  // namespace
