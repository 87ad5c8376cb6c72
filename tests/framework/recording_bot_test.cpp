#include "framework/testing/recording_bot.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "support/run_awaitable.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

using testing::RecordingBot;

// Sends one message; gives the error text, or "" when the call succeeded.
std::string send_and_report(RecordingBot& bot) {
  try {
    run_awaitable(bot.send_message({.chat_id = 10, .text = "hi"}));
    return "";
  } catch (const TelegramError& error) {
    return error.what();
  }
}

TEST(RecordingBotTest, FailAffectsExactlyTheNextCallsOfThatMethod) {
  for (const int times : {1, 2, 3}) {
    SCOPED_TRACE(times);
    RecordingBot bot;
    bot.fail("sendMessage", "Bad Request: chat not found", times);

    run_awaitable(bot.delete_message({.chat_id = 10, .message_id = 5}));  // another method: fine
    std::vector<std::string> outcomes;
    for (int call = 0; call < times + 2; ++call) outcomes.push_back(send_and_report(bot));

    std::vector<std::string> expected(static_cast<std::size_t>(times),
                                      "Bad Request: chat not found");
    expected.insert(expected.end(), {"", ""});
    EXPECT_EQ(outcomes, expected);
    // Failing calls are recorded like the others.
    EXPECT_EQ(bot.calls_of<SendMessageParams>().size(), static_cast<std::size_t>(times + 2));
  }
}

TEST(RecordingBotTest, FailCarriesTheGivenErrorCode) {
  RecordingBot bot;
  bot.fail("deleteMessage", "Forbidden: bot was blocked by the user", 1, 403);
  try {
    run_awaitable(bot.delete_message({.chat_id = 10, .message_id = 5}));
    FAIL() << "deleteMessage did not fail";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.error_code(), 403);
    EXPECT_STREQ(error.what(), "Forbidden: bot was blocked by the user");
  }
}

TEST(RecordingBotTest, FailAlwaysNeverStops) {
  RecordingBot bot;
  bot.fail_always("sendMessage", "Too Many Requests: retry after 5", 429);
  for (int call = 0; call < 5; ++call) {
    EXPECT_EQ(send_and_report(bot), "Too Many Requests: retry after 5");
  }
}

TEST(RecordingBotTest, RecordsCallsInOrderAndAnswersWithNewMessages) {
  RecordingBot bot(4242);
  std::vector<std::string> observed;
  bot.on_call([&](const testing::RecordedCall& call) { observed.push_back(call.method); });

  const auto first = run_awaitable(bot.send_message({.chat_id = 10, .text = "a"}));
  const auto second = run_awaitable(bot.send_invoice(
      {.chat_id = 10, .title = "t", .currency = "XTR", .prices = {{.label = "x", .amount = 70}}}));
  run_awaitable(bot.answer_pre_checkout_query({.pre_checkout_query_id = "q", .ok = true}));
  run_awaitable(bot.answer_callback_query({.callback_query_id = "c"}));
  EXPECT_EQ(run_awaitable(bot.get_me()).id, 4242);

  const std::vector<std::string> expected = {"sendMessage", "sendInvoice", "answerPreCheckoutQuery",
                                             "answerCallbackQuery", "getMe"};
  EXPECT_EQ(bot.methods(), expected);
  EXPECT_EQ(observed, expected);
  EXPECT_EQ(bot.id(), 4242);
  EXPECT_NE(first.message_id, second.message_id);
  ASSERT_TRUE(second.invoice.has_value());
  EXPECT_EQ(second.invoice->total_amount, 70);

  bot.clear();
  EXPECT_TRUE(bot.calls().empty());
}

}  // namespace
}  // namespace framework::tests
