#include "framework/types.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "framework/testing/recording_bot.hpp"
#include "support/run_awaitable.hpp"
#include "updates.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

types::InlineKeyboardMarkup pay_keyboard() {
  return {{{types::InlineKeyboardButton{.text = "Pay", .pay = true}},
           {types::InlineKeyboardButton{.text = "Back", .callback_data = "back"}}}};
}

class MessageMethodsTest : public ::testing::Test {
protected:
  MessageMethodsTest() {
    message_.message_id = 321;
    message_.chat.id = -100500;
    message_.from_user = user(42);
    message_.bot = &bot_;
  }

  testing::RecordingBot bot_;
  types::Message message_;
};

TEST_F(MessageMethodsTest, DeleteSendsChatAndMessageId) {
  run_awaitable(message_.delete_());
  ASSERT_EQ(bot_.methods(), std::vector<std::string>{"deleteMessage"});
  EXPECT_EQ(bot_.calls_of<DeleteMessageParams>().front(),
            (DeleteMessageParams{.chat_id = -100500, .message_id = 321}));
}

TEST_F(MessageMethodsTest, AnswerSendsIntoTheSameChat) {
  const auto plain = run_awaitable(message_.answer("Choose an amount"));
  const auto with_keyboard =
      run_awaitable(message_.answer("Pay now", {.reply_markup = pay_keyboard()}));

  ASSERT_EQ(bot_.methods(), (std::vector<std::string>{"sendMessage", "sendMessage"}));
  const auto sent = bot_.calls_of<SendMessageParams>();
  EXPECT_EQ(sent[0], (SendMessageParams{.chat_id = -100500, .text = "Choose an amount"}));
  EXPECT_EQ(sent[1], (SendMessageParams{
                         .chat_id = -100500, .text = "Pay now", .reply_markup = pay_keyboard()}));
  // The answer is a new message of the chat, bound to the bot for further calls.
  EXPECT_EQ(plain.chat.id, -100500);
  EXPECT_NE(plain.message_id, with_keyboard.message_id);
  EXPECT_EQ(plain.bot, &bot_);
}

TEST_F(MessageMethodsTest, AnswerInvoicePassesEveryField) {
  // Every field has its own value, so two fields swapped on the way would show.
  run_awaitable(message_.answer_invoice({.title = "500 Stars",
                                         .description = "Top up your balance",
                                         .prices = {{.label = "500 Stars", .amount = 500}},
                                         .provider_token = "",
                                         .payload = "stars_500_42",
                                         .currency = "XTR",
                                         .reply_markup = pay_keyboard()}));
  ASSERT_EQ(bot_.methods(), std::vector<std::string>{"sendInvoice"});
  EXPECT_EQ(bot_.calls_of<SendInvoiceParams>().front(),
            (SendInvoiceParams{.chat_id = -100500,
                               .title = "500 Stars",
                               .description = "Top up your balance",
                               .payload = "stars_500_42",
                               .provider_token = "",
                               .currency = "XTR",
                               .prices = {{.label = "500 Stars", .amount = 500}},
                               .reply_markup = pay_keyboard()}));
}

TEST_F(MessageMethodsTest, EditTextTargetsThisMessage) {
  run_awaitable(message_.edit_text("Enter an amount"));
  run_awaitable(message_.edit_text("Choose", {.reply_markup = pay_keyboard()}));
  ASSERT_EQ(bot_.methods(), (std::vector<std::string>{"editMessageText", "editMessageText"}));
  const auto edits = bot_.calls_of<EditMessageTextParams>();
  EXPECT_EQ(edits[0], (EditMessageTextParams{
                          .chat_id = -100500, .message_id = 321, .text = "Enter an amount"}));
  EXPECT_EQ(edits[1], (EditMessageTextParams{.chat_id = -100500,
                                             .message_id = 321,
                                             .text = "Choose",
                                             .reply_markup = pay_keyboard()}));
}

TEST(PreCheckoutQueryTest, AnswerSendsTheQueryIdAndVerdict) {
  const types::AnswerPreCheckoutParams verdicts[] = {
      {.ok = true},
      {.ok = false, .error_message = "The invoice has expired"},
  };
  for (const auto& verdict : verdicts) {
    testing::RecordingBot bot;
    auto query = pre_checkout_query(42);
    query.bot = &bot;
    run_awaitable(query.answer(verdict));
    ASSERT_EQ(bot.methods(), std::vector<std::string>{"answerPreCheckoutQuery"});
    EXPECT_EQ(bot.calls_of<AnswerPreCheckoutQueryParams>().front(),
              (AnswerPreCheckoutQueryParams{.pre_checkout_query_id = "checkout-1",
                                            .ok = verdict.ok,
                                            .error_message = verdict.error_message}));
  }
}

TEST(UnboundEventTest, MethodsThrowFrameworkError) {
  const types::Message unbound = message(10, 1, "text");
  const types::PreCheckoutQuery unbound_query = pre_checkout_query(1);
  // Arguments are named before each co_await: GCC 12 mis-copies braced temporaries there.
  const std::function<boost::asio::awaitable<void>()> calls[] = {
      [&]() -> boost::asio::awaitable<void> { co_await unbound.delete_(); },
      [&]() -> boost::asio::awaitable<void> { co_await unbound.answer("x"); },
      [&]() -> boost::asio::awaitable<void> {
        types::AnswerInvoiceParams invoice{.title = "t", .currency = "XTR"};
        co_await unbound.answer_invoice(std::move(invoice));
      },
      [&]() -> boost::asio::awaitable<void> { co_await unbound.edit_text("x"); },
      [&]() -> boost::asio::awaitable<void> {
        const types::AnswerPreCheckoutParams verdict{.ok = true};
        co_await unbound_query.answer(verdict);
      },
  };
  for (std::size_t index = 0; index < std::size(calls); ++index) {
    SCOPED_TRACE(index);
    EXPECT_THROW(run_awaitable(calls[index]()), Error);
  }
}

TEST(UpdateBindTest, PointsEveryEventAtTheBot) {
  testing::RecordingBot bot;
  const types::Update updates[] = {
      message_update(1, message(10, 1, "hi")),
      callback_update(2, callback_query("data", 1, 10)),
      callback_update(3, callback_query("data", 1, std::nullopt)),
      pre_checkout_update(4, pre_checkout_query(1)),
  };
  for (auto update : updates) {
    SCOPED_TRACE(update.update_id);
    update.bind(bot);
    if (update.message) {
      EXPECT_EQ(update.message->bot, &bot);
    }
    if (update.callback_query) {
      EXPECT_EQ(update.callback_query->bot, &bot);
      if (update.callback_query->message) {
        EXPECT_EQ(update.callback_query->message->bot, &bot);
      }
    }
    if (update.pre_checkout_query) {
      EXPECT_EQ(update.pre_checkout_query->bot, &bot);
    }
  }
}

}  // namespace
}  // namespace framework::tests
