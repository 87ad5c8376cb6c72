// A user's whole conversation with the real bot process: menus, invoices, payment, the operator
// commands, and how the program starts and stops.

#include <signal.h>

#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The same id is written out as 5001 in the expected invoice JSON and in the expected `payments`
// row, so a new value has to be changed there too.
constexpr std::int64_t kUser = 5001;

class BotFlowTest : public BotTest {
protected:
  // Overriding replaces the base fixture's set-up, so it is called explicitly, and before the user
  // is added.
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
  }
};

TEST_F(BotFlowTest, PresetAmountIsInvoicedPaidAndCredited) {
  start_bot();
  const emulator::Message first = start(kUser);
  EXPECT_EQ(first.text, kWelcome + "0.00 ₽");
  ASSERT_TRUE(first.keyboard.has_value());
  ASSERT_NE(first.find_callback_button("pay"), nullptr);
  EXPECT_EQ(first.find_callback_button("pay")->text, "💳 Пополнить баланс");

  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  EXPECT_TRUE(gone(kUser, menu.message_id)) << "the menu stays";

  const auto invoices = emulator_.requests("sendInvoice");
  ASSERT_EQ(invoices.size(), 1u);
  const boost::json::value expected = boost::json::parse(R"({
    "chat_id": 5001,
    "title": "Пополнение баланса на 500 ₽",
    "description": "Пополнение баланса на 500 ₽",
    "payload": "500_stars",
    "provider_token": "",
    "currency": "XTR",
    "prices": [{"label": "XTR", "amount": 250}],
    "reply_markup": {"inline_keyboard": [
      [{"text": "⭐ Оплатить", "pay": true}],
      [{"text": "⬅️ Назад", "callback_data": "back_to_pay_stars_after_invoice"}]
    ]}
  })");
  EXPECT_EQ(boost::json::value(invoices.front().params), expected)
      << boost::json::serialize(invoices.front().params);

  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");

  // The operator commands read the database while the bot runs.
  EXPECT_EQ(balance_of(kUser), "500.00");
  const CommandResult payments = stars_bot({"payments", "--user", std::to_string(kUser)});
  EXPECT_EQ(payments.exit_code, 0) << payments.err;
  EXPECT_THAT(payments.out, StartsWith("1\t5001\t500.00\tstars\t"));
  EXPECT_EQ(std::count(payments.out.begin(), payments.out.end(), '\n'), 1);
  EXPECT_EQ(stars_bot({"payments", "--user", "999"}).out, "");

  EXPECT_EQ(start(kUser).text, kWelcome + "500.00 ₽");
  // Logged at debug level, the whole exchange still never shows the token.
  EXPECT_THAT(bot_log(), Not(HasSubstr(emulator_.options().token)));
}

// An amount that cannot be read must keep the prompt open: "250" is sent without pressing the
// button again and still has to give an invoice.
TEST_F(BotFlowTest, CustomAmountIsAskedAgainAfterAnUnreadableText) {
  start_bot();
  const emulator::Message menu = open_stars_menu(kUser);
  emulator_.press_button(kUser, menu.message_id, "enter_custom_amount_stars");
  wait_text(kUser, menu.message_id, kEnterSum);

  emulator_.send_text(kUser, "двести");
  EXPECT_EQ(next_bot_message(kUser).text, "Некорректная сумма. Пожалуйста, введите сумму еще раз:");

  // The id of the user's own message is kept, because the bot is expected to delete that message
  // once it has read the amount.
  const std::int64_t typed = emulator_.send_text(kUser, "250");
  const emulator::Message invoice = next_bot_message(kUser);
  ASSERT_TRUE(invoice.invoice.has_value());
  EXPECT_EQ(invoice.invoice->title, "Пополнение баланса на 250 ₽");
  EXPECT_EQ(invoice.invoice->payload, "250_stars");
  // The same rate as for the presets: 250 ₽ / 2 = 125 stars.
  EXPECT_EQ(invoice.invoice->total_amount, 125);
  EXPECT_TRUE(gone(kUser, typed)) << "the typed amount stays";

  ASSERT_TRUE(emulator_.pay_invoice(kUser, invoice.message_id).ok);
  // A successful payment does not yet mean a credited one. Without this wait the balance could be
  // read too early.
  next_bot_message(kUser);  // the notice
  EXPECT_EQ(balance_of(kUser), "250.00");
}

// /start has to end the wait for an amount. That no invoice was sent can only be judged once "300"
// has been handled, which the reply to the second start shows.
TEST_F(BotFlowTest, StartLeavesTheAmountPrompt) {
  start_bot();
  const emulator::Message menu = open_stars_menu(kUser);
  emulator_.press_button(kUser, menu.message_id, "enter_custom_amount_stars");
  wait_text(kUser, menu.message_id, kEnterSum);
  start(kUser);
  // One chat's updates are handled in order: had "300" been taken as an amount, its invoice
  // would come before the second start screen.
  emulator_.send_text(kUser, "300");
  start(kUser);
  EXPECT_TRUE(emulator_.requests("sendInvoice").empty());
}

TEST_F(BotFlowTest, BackButtonsReturnToTheScreenBefore) {
  start_bot();
  const emulator::Message screen = start(kUser);
  const std::int64_t id = screen.message_id;

  // The host's screens answer their callback queries.
  const std::string pay_query = emulator_.press_button(kUser, id, "pay");
  const emulator::Message methods = wait_text(kUser, id, kChooseMethod);
  ASSERT_NE(methods.find_callback_button("pay_stars"), nullptr);
  EXPECT_EQ(methods.find_callback_button("pay_stars")->text, "⭐ Telegram Stars");
  ASSERT_NE(methods.find_callback_button("start"), nullptr);
  EXPECT_EQ(methods.find_callback_button("start")->text, "⬅️ Назад");
  EXPECT_TRUE(
      emulator_.wait_for([&] { return emulator_.callback_answer(pay_query).has_value(); }, kWait));

  emulator_.press_button(kUser, id, "pay_stars");
  wait_text(kUser, id, kAmountText);
  emulator_.press_button(kUser, id, "pay");  // the module's back button
  wait_text(kUser, id, kChooseMethod);
  const std::string start_query = emulator_.press_button(kUser, id, "start");
  wait_text(kUser, id, kWelcome + "0.00 ₽");
  EXPECT_TRUE(emulator_.wait_for([&] { return emulator_.callback_answer(start_query).has_value(); },
                                 kWait));

  // From the custom amount prompt back to the menu.
  emulator_.press_button(kUser, id, "pay");
  wait_text(kUser, id, kChooseMethod);
  emulator_.press_button(kUser, id, "pay_stars");
  wait_text(kUser, id, kAmountText);
  emulator_.press_button(kUser, id, "enter_custom_amount_stars");
  wait_text(kUser, id, kEnterSum);
  emulator_.press_button(kUser, id, "back_to_pay_stars");
  wait_text(kUser, id, kAmountText);

  // From an invoice back to a new menu; the invoice goes.
  const emulator::Message invoice = choose_preset(kUser, id, "stars_amount|100");
  emulator_.press_button(kUser, invoice.message_id, "back_to_pay_stars_after_invoice");
  const emulator::Message menu = next_bot_message(kUser);
  EXPECT_EQ(menu.text, kAmountText);
  EXPECT_TRUE(gone(kUser, invoice.message_id));
}

TEST_F(BotFlowTest, UnreadableUpdateIsSkippedAndTheNextHandled) {
  start_bot();
  // A message without its chat: the bot cannot read it.
  emulator_.inject_raw_update(
      R"({"update_id": 1, "message": {"message_id": 77, "date": 1700000000}})");
  EXPECT_EQ(start(kUser).text, kWelcome + "0.00 ₽");
  EXPECT_TRUE(bot_->running());
  EXPECT_THAT(bot_log(), HasSubstr("Skipping update"));
}

// A 429 is waited out inside the call that got it, for no longer than MAX_RETRY_AFTER whatever
// Telegram advised, while the other chats go on.
TEST_F(BotFlowTest, ALongRetryAfterIsCutAndHoldsBackOnlyTheChatThatGotIt) {
  // The second chat shows that the wait is not shared: it must get its answer while the first is
  // still held back.
  constexpr std::int64_t kOtherUser = 5002;
  add_user(kOtherUser);
  start_bot({"MAX_RETRY_AFTER=2"});
  emulator_.fail_next("sendMessage", 429, "Too Many Requests: retry after 3600", 1, 3600);
  // Sent as plain text because `start()` would wait for the reply, which the 429 delays.
  emulator_.send_text(kUser, "/start");
  // The failure is set for the method, not for a chat. Waiting until it has been used up makes
  // sure that it hit the first user and not the second.
  const bool limited = emulator_.wait_for(
      [&] {
        for (const auto& request : emulator_.requests("sendMessage")) {
          if (request.error_code == 429) return true;
        }
        return false;
      },
      kWait);
  ASSERT_TRUE(limited) << bot_log();

  EXPECT_EQ(start(kOtherUser).text, kWelcome + "0.00 ₽");
  const auto sent_to_user = [&] {
    std::size_t sent = 0;
    for (const auto& request : emulator_.requests("sendMessage")) {
      const auto* chat = request.params.if_contains("chat_id");
      // The refused attempt names the same chat but carries an error code, so it does not count as
      // sent. The kind is checked before `as_int64()`, which throws for a value of another kind.
      if (chat != nullptr && chat->is_int64() && chat->as_int64() == kUser && !request.error_code) {
        ++sent;
      }
    }
    return sent;
  };
  // This relies on timing: the other user's reply has to arrive within the 2 s wait. A smaller
  // MAX_RETRY_AFTER would leave less room on a slow machine.
  EXPECT_EQ(sent_to_user(), 0U) << "the limited chat did not wait";
  // The first call is repeated after the wait, so the screen arrives without the user writing
  // again.
  EXPECT_THAT(next_bot_message(kUser).text, ::testing::Optional(::testing::StartsWith(kWelcome)));
  EXPECT_THAT(bot_log(), HasSubstr("Telegram advised waiting 3600s; waiting 2s, the most allowed"));
}

// With no webhook set there is nothing to delete: a deleteWebhook at every start would tear down
// the webhook of a fleet that serves the same bot.
TEST_F(BotFlowTest, StartsWithGetMeAndGetWebhookInfoAndStopsCleanlyOnSigterm) {
  start_bot();
  const auto requests = emulator_.requests();
  // Elements 0 to 4 are read below, so a shorter list must end the test here. More is allowed,
  // since polling goes on.
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "getMe");
  EXPECT_EQ(requests[1].method, "getWebhookInfo");
  // The command menu, once the bot knows it may receive here.
  EXPECT_EQ(requests[2].method, "getMyCommands");
  EXPECT_EQ(requests[3].method, "setMyCommands");
  EXPECT_EQ(requests[4].method, "getUpdates");
  EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
  start(kUser);
  EXPECT_EQ(stop_bot(), 0) << bot_log();
  EXPECT_THAT(bot_log(), HasSubstr("Bot stopped"));
}

TEST_F(BotFlowTest, RefusedTokenIsABadSettingExitCodeTwo) {
  const std::string wrong_token = "424242:WRONG-secret";
  spawn_bot(environment(wrong_token));
  // Not 1, which the service manager would restart for ever.
  EXPECT_EQ(bot_->wait_exit(kWait), 2);
  const std::string log = bot_log();
  EXPECT_THAT(
      log,
      HasSubstr("the bot token was refused by Telegram (Unauthorized: invalid token specified)"));
  EXPECT_THAT(log, Not(HasSubstr("WRONG-secret")));
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());
}

TEST_F(BotFlowTest, BadSettingExitsWithCodeTwoBeforeAnythingIsSent) {
  // `this->` is needed because the local variable hides the fixture's method of the same name.
  std::vector<std::string> environment = this->environment();
  environment.push_back("RUB_TO_XTR=0");
  spawn_bot(environment);
  // A bad setting gives 2, a refused token 1, so a caller can tell them apart.
  EXPECT_EQ(bot_->wait_exit(kWait), 2);
  EXPECT_THAT(bot_log(), HasSubstr("RUB_TO_XTR"));
  EXPECT_THAT(bot_log(), Not(HasSubstr(emulator_.options().token)));
  // Not even getMe was called: settings are checked before the first request.
  EXPECT_TRUE(emulator_.requests().empty());
}

TEST_F(BotFlowTest, OperatorCommandsReportWhatIsNotThere) {
  start_bot();
  start(kUser);  // stores the user, with no balance yet
  EXPECT_EQ(balance_of(kUser), "0.00");
  const CommandResult unknown = stars_bot({"balance", "42"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, HasSubstr("user 42 is not stored"));
  // --config works with every subcommand; here it alone names the database.
  const auto config = directory_.path() / "stars.toml";
  std::ofstream(config) << "database_url = \"sqlite:" << database_path() << "\"\n";
  const std::vector<std::string> no_database_variable{"LOG_LEVEL=info"};
  const CommandResult balance =
      run_command({STARS_BOT_PATH, "balance", "--config", config.string(), std::to_string(kUser)},
                  no_database_variable, directory_.path());
  EXPECT_EQ(balance.exit_code, 0) << balance.err;
  EXPECT_EQ(balance.out, "0.00\n");
  const CommandResult payments =
      run_command({STARS_BOT_PATH, "payments", "--config", config.string()}, no_database_variable,
                  directory_.path());
  EXPECT_EQ(payments.exit_code, 0) << payments.err;

  const CommandResult help = stars_bot({"run", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_THAT(help.out, HasSubstr("--config"));
  EXPECT_THAT(help.out + help.err, Not(HasSubstr(emulator_.options().token)));
}

}  // namespace
}  // namespace e2e
