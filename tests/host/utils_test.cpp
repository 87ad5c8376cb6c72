#include "host/utils.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "framework/testing/recording_bot.hpp"
#include "support/run_awaitable.hpp"

namespace {

using framework::testing::RecordingBot;
using stars::testing::run_awaitable;

constexpr std::int64_t kChatId = 555;
constexpr std::int64_t kMessageId = 31;

enum class Target { text_message, invoice };

struct EditOrSendCase {
  std::string name;
  Target target;
  std::optional<std::string> edit_failure;
  std::optional<std::string> send_failure;
  std::vector<std::string> expected_calls;
  bool throws;
};

framework::types::Message target_message(Target kind, RecordingBot& bot) {
  framework::types::Message message{.message_id = kMessageId, .date = 1, .chat = {.id = kChatId}};
  if (kind == Target::text_message) {
    message.text = "old text";
  } else {
    message.invoice =
        framework::types::Invoice{.title = "Top-up", .currency = "XTR", .total_amount = 50};
  }
  message.bot = &bot;
  return message;
}

const framework::types::InlineKeyboardMarkup kKeyboard{
    {{{.text = "⬅️ Назад", .callback_data = "back"}}}};

TEST(EditOrSendMessageTest, EditsWhenItCanAndOtherwiseSendsANewMessage) {
  const EditOrSendCase cases[] = {
      {"text message is edited",
       Target::text_message,
       std::nullopt,
       std::nullopt,
       {"editMessageText"},
       false},
      {"unchanged message counts as shown",
       Target::text_message,
       "Bad Request: message is not modified: specified new message content and reply markup are "
       "exactly the same as a current content and reply markup of the message",
       std::nullopt,
       {"editMessageText"},
       false},
      {"deleted message is replaced",
       Target::text_message,
       "Bad Request: message to edit not found",
       std::nullopt,
       {"editMessageText", "sendMessage"},
       false},
      {"uneditable message is replaced",
       Target::text_message,
       "Bad Request: message can't be edited",
       std::nullopt,
       {"editMessageText", "sendMessage"},
       false},
      {"message without text is replaced",
       Target::text_message,
       "Bad Request: there is no text in the message to edit",
       std::nullopt,
       {"editMessageText", "sendMessage"},
       false},
      {"invoice gets a new message",
       Target::invoice,
       std::nullopt,
       std::nullopt,
       {"sendMessage"},
       false},
      {"failing new message after a failed edit is thrown",
       Target::text_message,
       "Bad Request: message to edit not found",
       "Forbidden: bot was blocked by the user",
       {"editMessageText", "sendMessage"},
       true},
      {"failing new message for an invoice is thrown",
       Target::invoice,
       std::nullopt,
       "Forbidden: bot was blocked by the user",
       {"sendMessage"},
       true},
      {"other edit error is thrown",
       Target::text_message,
       "Bad Request: chat not found",
       std::nullopt,
       {"editMessageText"},
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingBot bot;
    if (test.edit_failure) bot.fail("editMessageText", *test.edit_failure);
    if (test.send_failure) bot.fail("sendMessage", *test.send_failure, 1, 403);

    auto show = host::edit_or_send_message({.target_message = target_message(test.target, bot),
                                            .text = "new text",
                                            .reply_markup = kKeyboard});
    if (test.throws) {
      EXPECT_THROW(run_awaitable(std::move(show)), framework::TelegramError);
    } else {
      EXPECT_NO_THROW(run_awaitable(std::move(show)));
    }

    EXPECT_EQ(bot.methods(), test.expected_calls);
    for (const auto& edit : bot.calls_of<framework::EditMessageTextParams>()) {
      EXPECT_EQ(edit, (framework::EditMessageTextParams{.chat_id = kChatId,
                                                        .message_id = kMessageId,
                                                        .text = "new text",
                                                        .reply_markup = kKeyboard}));
    }
    for (const auto& sent : bot.calls_of<framework::SendMessageParams>()) {
      EXPECT_EQ(sent, (framework::SendMessageParams{
                          .chat_id = kChatId, .text = "new text", .reply_markup = kKeyboard}));
    }
  }
}

TEST(EditOrSendMessageTest, CancellationOfTheEditIsNotTakenForAFailure) {
  RecordingBot bot;
  bot.on_call([](const framework::testing::RecordedCall& call) {
    if (call.method == "editMessageText") throw framework::Cancelled{};
  });
  EXPECT_THROW(
      run_awaitable(host::edit_or_send_message(
          {.target_message = target_message(Target::text_message, bot), .text = "new text"})),
      framework::Cancelled);
  EXPECT_EQ(bot.methods(), std::vector<std::string>{"editMessageText"});
}

}  // namespace
