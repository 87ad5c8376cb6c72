// The bot-command filter: the command alone, with a payload, and addressed to a bot by name.

#include "framework/command.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/handler_context.hpp"
#include "framework/testing/recording_bot.hpp"

namespace framework::tests {
namespace {

// A bot that may not know its username yet.
class NamedBot final : public Bot {
public:
  explicit NamedBot(std::optional<std::string> username) : username_(std::move(username)) {}
  boost::asio::awaitable<types::User> get_me() override { co_return types::User{}; }
  boost::asio::awaitable<types::Message> send_message(SendMessageParams) override {
    co_return types::Message{};
  }
  boost::asio::awaitable<types::Message> edit_message_text(EditMessageTextParams) override {
    co_return types::Message{};
  }
  boost::asio::awaitable<void> delete_message(DeleteMessageParams) override { co_return; }
  boost::asio::awaitable<types::Message> send_invoice(SendInvoiceParams) override {
    co_return types::Message{};
  }
  boost::asio::awaitable<void> answer_pre_checkout_query(AnswerPreCheckoutQueryParams) override {
    co_return;
  }
  boost::asio::awaitable<void> answer_callback_query(AnswerCallbackQueryParams) override {
    co_return;
  }
  [[nodiscard]] std::int64_t id() const override { return 1; }
  [[nodiscard]] std::optional<std::string> username() const override { return username_; }

private:
  std::optional<std::string> username_;
};

TEST(CommandFilter, TakesTheCommandAloneWithAPayloadOrAddressedToThisBot) {
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> username;  // the bot's; none: not known yet
    bool matches;
  };
  const Case cases[] = {
      {"/start", "stars_bot", true},
      {"/start ref42", "stars_bot", true},
      {"/start\nref42", "stars_bot", true},
      {"/start@stars_bot", "stars_bot", true},
      {"/start@Stars_Bot ref42", "stars_bot", true},
      {"/start@OtherBot", "stars_bot", false},
      {"/start@stars_bot_2", "stars_bot", false},
      {"/start@", "stars_bot", false},
      {"/start@OtherBot", std::nullopt, true},
      {"/startle", "stars_bot", false},
      {"start", "stars_bot", false},
      {" /start", "stars_bot", false},
      {"/START", "stars_bot", false},
      {std::nullopt, "stars_bot", false},
  };
  const Command start("/start");
  for (const auto& c : cases) {
    NamedBot bot(c.username);
    const types::Update update;
    const HandlerContext context(update, bot, std::nullopt, std::nullopt);
    types::Message message;
    message.text = c.text;
    EXPECT_EQ(start(message, context), c.matches)
        << c.text.value_or("<no text>") << " to " << c.username.value_or("<unknown>");
  }
}

}  // namespace
}  // namespace framework::tests
