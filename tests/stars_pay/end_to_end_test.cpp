// A whole top-up through the dispatcher, with the reference host on a real SQLite database.

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "framework/framework.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"
#include "host/payment_notification.hpp"
#include "host/install.hpp"
#include "host/private_chats.hpp"
#include "host/services.hpp"
#include "stars_pay/module.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"

namespace {

using framework::types::CallbackQuery;
using framework::types::Message;
using framework::types::Update;
using stars::testing::run_awaitable;

// Serves as user id and chat id, which are equal in a Telegram private chat.
constexpr std::int64_t kUser = 4242;

class TopUp : public ::testing::Test {
protected:
  void SetUp() override {
    // The test's name is part of the path, so tests of this fixture do not share a database file.
    directory_ = std::filesystem::temp_directory_path() /
                 ("stars-e2e-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                  "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
    database_ = host::open_database("sqlite:" + (directory_ / "stars.db").string());

    // The empty config leaves the defaults; the tests below rely on a rate of 2, with 500 priced
    // at 250 stars.
    host::HostServices services{.config = {},
                                .database = database_,
                                .charges = charges_,
                                .texts = {},
                                .buttons = {},
                                .logger = host::Logger(log_.logger),
                                .notifier = std::make_shared<host::PaymentNotifier>(bot_)};
    host::install(dispatcher_, services, &stars_pay::load_router);
    // Keeps the ids of updates whose handling threw, so a test can show at its end that no error
    // passed unseen.
    dispatcher_.on_error([this](const Update& update, std::exception_ptr) {
      failed_updates_.push_back(update.update_id);
    });
  }

  void TearDown() override {
    database_.reset();
    std::filesystem::remove_all(directory_);
  }

  framework::UpdateOutcome feed(Update update) {
    // Each update gets a new id, a repeated payment too, so a repeat cannot be recognised by its
    // update id here.
    update.update_id = next_update_id_++;
    return run_awaitable(dispatcher_.feed_update(bot_, std::move(update)));
  }

  // The last message the bot sent or edited in the user's chat.
  Message last_bot_message() {
    // Fills in the text or the invoice according to the last recorded call; after another kind of
    // call just the chat is set. At least one call must have been recorded, since there is no
    // check before back().
    Message message;
    message.chat = {.id = kUser};
    const auto& call = bot_.calls().back();
    if (const auto* sent = std::get_if<framework::SendMessageParams>(&call.params)) {
      message.message_id = 1;
      message.text = sent->text;
    } else if (const auto* invoice = std::get_if<framework::SendInvoiceParams>(&call.params)) {
      message.message_id = 2;
      message.invoice = framework::types::Invoice{.title = invoice->title,
                                                  .currency = invoice->currency,
                                                  .total_amount = invoice->prices.at(0).amount};
    }
    return message;
  }

  framework::UpdateOutcome press(std::string data, Message on) {
    Update update;
    update.callback_query =
        CallbackQuery{.id = "q",
                      .from_user = {.id = kUser, .first_name = "Анна", .username = "anna"},
                      .message = std::move(on),
                      .chat_instance = "c",
                      .data = std::move(data)};
    return feed(std::move(update));
  }

  framework::UpdateOutcome type(std::string text) {
    Update update;
    update.message = Message{.message_id = 77,
                             .chat = {.id = kUser},
                             .from_user = framework::types::User{.id = kUser, .first_name = "Анна"},
                             .text = std::move(text)};
    return feed(std::move(update));
  }

  void pay(const framework::SendInvoiceParams& invoice,
           framework::UpdateOutcome payment_outcome = framework::UpdateOutcome::handled) {
    Update checkout;
    checkout.pre_checkout_query =
        framework::PreCheckoutQuery{.id = "checkout",
                                    .from_user = {.id = kUser},
                                    .currency = invoice.currency,
                                    .total_amount = invoice.prices.at(0).amount,
                                    .invoice_payload = invoice.payload};
    ASSERT_EQ(feed(std::move(checkout)), framework::UpdateOutcome::handled);
    ASSERT_TRUE(bot_.calls_of<framework::AnswerPreCheckoutQueryParams>().back().ok);

    Update paid;
    paid.message = Message{.message_id = 78,
                           .chat = {.id = kUser},
                           .from_user = framework::types::User{.id = kUser, .first_name = "Анна"},
                           .successful_payment = framework::types::SuccessfulPayment{
                               .currency = invoice.currency,
                               .total_amount = invoice.prices.at(0).amount,
                               .invoice_payload = invoice.payload,
                               .telegram_payment_charge_id = "stxCharge",
                               .provider_payment_charge_id = ""}};
    ASSERT_EQ(feed(std::move(paid)), payment_outcome);
  }

  std::filesystem::path directory_;
  std::shared_ptr<host::Database> database_;
  std::shared_ptr<host::ChargesInHand> charges_ = std::make_shared<host::ChargesInHand>();
  framework::testing::RecordingBot bot_;
  stars::testing::LogCapture log_;
  // Declared after bot_ and log_ and so destroyed before them; the services installed in it are
  // built with both.
  framework::Dispatcher dispatcher_{std::make_shared<framework::MemoryStorage>()};
  std::vector<std::int64_t> failed_updates_;
  std::int64_t next_update_id_ = 1;
};

// The host's pipeline supplies every value the module's and the host's handlers take, so that
// a bot started with them passes the check it makes before the first update.
TEST_F(TopUp, EveryHandlerTakesOnlyValuesTheHostSupplies) {
  EXPECT_NO_THROW(dispatcher_.check_handlers());
}

TEST_F(TopUp, FromTheMenuToTheCreditWithAPresetAmount) {
  const Message host_screen{
      .message_id = 10, .chat = {.id = kUser}, .text = "Выберите способ оплаты:"};
  ASSERT_EQ(press("pay_stars", host_screen), framework::UpdateOutcome::handled);
  EXPECT_TRUE(run_awaitable(database_->check_user_exists(kUser)))
      << "a new user is registered on the way in";
  EXPECT_EQ(bot_.methods().back(), "editMessageText");

  ASSERT_EQ(press("stars_amount|500", host_screen), framework::UpdateOutcome::handled);
  const auto invoice = bot_.calls_of<framework::SendInvoiceParams>().at(0);
  EXPECT_EQ(invoice.prices.at(0).amount, 250);
  EXPECT_EQ(invoice.payload, "500_stars");

  pay(invoice);
  EXPECT_EQ(run_awaitable(database_->get_balance_minor(kUser)), 50000);
  const auto payments = run_awaitable(database_->list_payments(kUser));
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0].amount_minor, 50000);
  EXPECT_EQ(payments[0].payment_system, "stars");
  const auto notice = bot_.calls_of<framework::SendMessageParams>().back();
  EXPECT_EQ(notice.chat_id, kUser);
  EXPECT_TRUE(failed_updates_.empty());

  // Telegram delivers the payment message again (the bot stopped before confirming it).
  const auto notices = bot_.calls_of<framework::SendMessageParams>().size();
  pay(invoice, framework::UpdateOutcome::unhandled);  // skipped before any handler
  EXPECT_EQ(run_awaitable(database_->get_balance_minor(kUser)), 50000);
  EXPECT_EQ(run_awaitable(database_->list_payments(kUser)).size(), 1u);
  EXPECT_EQ(bot_.calls_of<framework::SendMessageParams>().size(), notices) << "no second notice";
}

// Goes through a refused text, an odd amount and a step back from the invoice, to show that the
// later payment is still credited in full.
TEST_F(TopUp, ATypedAmountAfterARefusalAndTheWayBack) {
  const Message menu{.message_id = 10, .chat = {.id = kUser}, .text = "menu"};
  press("pay_stars", menu);
  press("enter_custom_amount_stars", menu);
  type("сто");
  EXPECT_EQ(bot_.calls_of<framework::SendMessageParams>().back().text,
            "Некорректная сумма. Пожалуйста, введите сумму еще раз:");
  type("301");
  const auto invoice = bot_.calls_of<framework::SendInvoiceParams>().at(0);
  // 301 / 2 = 150.5 is floored to 150 stars.
  EXPECT_EQ(invoice.prices.at(0).amount, 150);
  EXPECT_EQ(invoice.payload, "301_stars");

  // Back from the invoice: the menu arrives as a new message.
  press("back_to_pay_stars_after_invoice", last_bot_message());
  // Telegram cannot edit an invoice into a text message, so the menu is sent anew, whereas
  // pay_stars on a text message edits it in the first test.
  EXPECT_EQ(bot_.methods().back(), "sendMessage");

  pay(invoice);  // the invoice is still payable later
  // The full typed amount is credited, 301 * 100 = 30100; counting back from 150 stars would give
  // 30000.
  EXPECT_EQ(run_awaitable(database_->get_balance_minor(kUser)), 30100);
  EXPECT_TRUE(failed_updates_.empty());
}

TEST_F(TopUp, InAGroupTheModuleIsNotEnteredAndTheUserIsSentToThePrivateChat) {
  constexpr std::int64_t kGroup = -1001234567890;
  const Message group_screen{.message_id = 10,
                             .chat = {.id = kGroup, .type = "supergroup", .title = "Друзья"},
                             .text = "Выберите способ оплаты:"};
  for (const char* data : {"pay_stars", "stars_amount|500", "enter_custom_amount_stars"}) {
    SCOPED_TRACE(data);
    const auto before = bot_.calls().size();
    ASSERT_EQ(press(data, group_screen), framework::UpdateOutcome::handled);
    const auto sent = bot_.calls_of<framework::SendMessageParams>();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().chat_id, kGroup);
    EXPECT_EQ(sent.back().text, std::string(host::kPrivateChatOnlyText) + "https://t.me/test_bot");
    EXPECT_TRUE(bot_.calls_of<framework::SendInvoiceParams>().empty()) << "no invoice in a group";
    EXPECT_GT(bot_.calls().size(), before);
  }
  EXPECT_FALSE(run_awaitable(database_->check_user_exists(kGroup))) << "the group is no user";
  const auto methods = bot_.methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "getMe"), 1) << "asked once";

  // A message in the group that the module would not take stays the group's own.
  Update chatter;
  chatter.message = Message{.message_id = 11, .chat = group_screen.chat, .text = "привет"};
  EXPECT_EQ(feed(std::move(chatter)), framework::UpdateOutcome::unhandled);

  // Pre-checkout queries have no chat and still reach the module.
  Update checkout;
  checkout.pre_checkout_query = framework::PreCheckoutQuery{.id = "checkout",
                                                            .from_user = {.id = kUser},
                                                            .currency = "XTR",
                                                            .total_amount = 250,
                                                            .invoice_payload = "500_stars"};
  EXPECT_EQ(feed(std::move(checkout)), framework::UpdateOutcome::handled);
  EXPECT_TRUE(bot_.calls_of<framework::AnswerPreCheckoutQueryParams>().back().ok);
}

// An invoice forwarded to a group stays payable there, by any member, as often as they like;
// Telegram takes each payer's Stars, so each payment is credited to its payer, once.
TEST_F(TopUp, PaymentsInAGroupAreCreditedToTheirPayersOnceEach) {
  constexpr std::int64_t kGroup = -1001234567890;
  constexpr std::int64_t kOtherUser = 4343;
  const auto paid_in_group = [&](std::int64_t payer, const std::string& charge_id) {
    Update update;
    update.message =
        Message{.message_id = 90,
                .chat = {.id = kGroup, .type = "supergroup", .title = "Друзья"},
                .from_user = framework::types::User{.id = payer, .first_name = "Payer"},
                .successful_payment =
                    framework::types::SuccessfulPayment{.currency = "XTR",
                                                        .total_amount = 250,
                                                        .invoice_payload = "500_stars",
                                                        .telegram_payment_charge_id = charge_id}};
    return feed(std::move(update));
  };

  EXPECT_EQ(paid_in_group(kUser, "stxGroup1"), framework::UpdateOutcome::handled);
  EXPECT_EQ(paid_in_group(kUser, "stxGroup1"), framework::UpdateOutcome::unhandled)
      << "the same charge delivered again";
  EXPECT_EQ(paid_in_group(kOtherUser, "stxGroup2"), framework::UpdateOutcome::handled);

  EXPECT_EQ(run_awaitable(database_->get_balance_minor(kUser)), 50000);
  EXPECT_EQ(run_awaitable(database_->get_balance_minor(kOtherUser)), 50000);
  EXPECT_FALSE(run_awaitable(database_->check_user_exists(kGroup))) << "the group is no user";
  const auto payments = run_awaitable(database_->list_payments(std::nullopt));
  ASSERT_EQ(payments.size(), 2u);
  EXPECT_EQ(payments[0].tg_id, kUser);
  EXPECT_EQ(payments[1].tg_id, kOtherUser);
  std::vector<std::int64_t> told;
  for (const auto& sent : bot_.calls_of<framework::SendMessageParams>()) {
    if (sent.text.starts_with("✅")) told.push_back(sent.chat_id);
  }
  EXPECT_EQ(told, (std::vector<std::int64_t>{kUser, kOtherUser})) << "each payer, once";
  EXPECT_TRUE(failed_updates_.empty());
}

}  // namespace
