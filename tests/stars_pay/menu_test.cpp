#include "stars_pay/module.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "support/run_awaitable.hpp"
#include "host/database_errors.hpp"

namespace {

using framework::InlineKeyboardButton;
using framework::TelegramError;
using stars::testing::bot_calls;
using stars::testing::FakeHost;
using stars::testing::kChatId;
using stars_pay::ReplenishBalanceState;

const std::string kChoosing = ReplenishBalanceState::choosing_amount_stars.state();

// Holds a host loaded with the default settings. Tests that need other texts or several cases
// build their own hosts instead.
class Menu : public ::testing::Test {
protected:
  void SetUp() override { host.load(); }

  [[nodiscard]] const framework::InlineKeyboardMarkup& shown_keyboard() const {
    // Both at() and value() throw when no menu was shown or it had no keyboard, so the test fails
    // cleanly instead of reading past the end. The reference points into host.shown and may dangle
    // once another message is added there.
    return host.shown.at(0).reply_markup.value();
  }

  FakeHost host;
};

// The labels of a keyboard, row by row.
std::vector<std::vector<std::string>> labels(const framework::InlineKeyboardMarkup& markup) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : markup.inline_keyboard) {
    // A row is added even if it has no buttons, so a stray empty row in the keyboard would show up
    // in the comparison.
    rows.emplace_back();
    for (const auto& button : row) rows.back().push_back(button.text);
  }
  return rows;
}

TEST(MenuKeyboard, PutsPresetAmountsTwoToARow) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    int options;
    Rows presets;
  };
  const Case cases[] = {
      {0, {}},
      {1, {{"1"}}},
      {3, {{"1", "2"}, {"3"}}},
      {4, {{"1", "2"}, {"3", "4"}}},
  };
  for (const auto& [count, presets] : cases) {
    FakeHost host;
    host.texts.PAYMENT_OPTIONS.clear();
    for (int i = 1; i <= count; ++i) {
      host.texts.PAYMENT_OPTIONS.push_back(
          {std::to_string(i), "amount|" + std::to_string(i * 100)});
    }
    host.load();
    host.press("pay_stars");
    Rows expected{{host.buttons.STARS_BOT}};
    expected.insert(expected.end(), presets.begin(), presets.end());
    expected.push_back({host.buttons.CUSTOM_AMOUNT});
    expected.push_back({host.buttons.BACK});
    ASSERT_EQ(host.shown.size(), 1u) << count << " options";
    EXPECT_EQ(labels(host.shown[0].reply_markup.value()), expected) << count << " options";
  }
}

TEST_F(Menu, ShowsTheAmountTextWithEveryButtonsAction) {
  host.press("pay_stars");
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].text, host.texts.AMOUNT_TEXT);
  EXPECT_EQ(host.shown[0].target_message.message_id, stars::testing::kMenuMessageId);
  const auto& rows = shown_keyboard().inline_keyboard;
  // Asserted before the rows are indexed, because operator[] does not check its range.
  ASSERT_EQ(rows.size(), 6u);  // link, three preset rows, custom amount, back
  EXPECT_EQ(rows[0][0], (InlineKeyboardButton{.text = host.buttons.STARS_BOT,
                                              .url = host.config.STARS_BOT_URL}));
  // The option's own data gets the "stars_" prefix, and the result is what the preset handler
  // later receives.
  EXPECT_EQ(rows[1][0], (InlineKeyboardButton{.text = host.texts.PAYMENT_OPTIONS[0].text,
                                              .callback_data = "stars_amount|100"}));
  EXPECT_EQ(rows[1][1].callback_data, "stars_amount|300");
  // Row 4 follows the link in row 0 and the presets in rows 1 to 3, so this index moves when the
  // default options change.
  EXPECT_EQ(rows[4][0], (InlineKeyboardButton{.text = host.buttons.CUSTOM_AMOUNT,
                                              .callback_data = "enter_custom_amount_stars"}));
  EXPECT_EQ(rows[5][0], (InlineKeyboardButton{.text = host.buttons.BACK, .callback_data = "pay"}));
  EXPECT_EQ(host.stored_state(), kChoosing);
  EXPECT_TRUE(bot_calls(host.journal).empty()) << "the callback query is not answered";
}

// Option data may be an integer or a text, and both are written unchanged after the prefix: 500
// becomes "stars_500", with no "amount|" added, and "amount|Abc 1" keeps its capital and its
// space.
TEST(MenuKeyboard, WritesOptionDataAfterStarsPrefix) {
  FakeHost host;
  host.texts.PAYMENT_OPTIONS = {{"five hundred", std::int64_t{500}}, {"text", "amount|Abc 1"}};
  host.load();
  host.press("pay_stars");
  // Row 0 is the link, so the two options share row 1.
  const auto& presets = host.shown.at(0).reply_markup->inline_keyboard.at(1);
  EXPECT_EQ(presets.at(0).callback_data, "stars_500");
  EXPECT_EQ(presets.at(1).callback_data, "stars_amount|Abc 1");
}

TEST(MenuRegistration, AsksOnlyWhatTheKeyCountLeavesOpen) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> key_count;
    bool exists;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {"user with keys",
       3,
       false,
       {"get_key_count(42)", "edit_or_send_message(" + host::Texts{}.AMOUNT_TEXT + ")"}},
      {"no key count at all",
       std::nullopt,
       false,
       {"get_key_count(42)", "edit_or_send_message(" + host::Texts{}.AMOUNT_TEXT + ")"}},
      {"stored user without keys",
       0,
       true,
       {"get_key_count(42)", "check_user_exists(42)",
        "edit_or_send_message(" + host::Texts{}.AMOUNT_TEXT + ")"}},
      {"new user",
       0,
       false,
       {"get_key_count(42)", "check_user_exists(42)", "add_user(42)",
        "edit_or_send_message(" + host::Texts{}.AMOUNT_TEXT + ")"}},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.key_count = c.key_count;
    host.user_exists = c.exists;
    host.load();
    host.press("pay_stars");
    EXPECT_EQ(host.journal, c.journal) << c.what;
    EXPECT_EQ(host.stored_state(), kChoosing) << c.what;
  }
}

// In a group the chat and the presser have different ids: the lookups use the chat, -100123, while
// the new user is stored under 42. The default answers, 0 keys and not existing, take the handler
// through all three database calls.
TEST_F(Menu, LooksUpTheChatButRegistersThePresserWithAllTheirFields) {
  auto message = host.menu_message();
  message.chat = {.id = -100123, .type = "supergroup"};
  auto query = host.callback_query("pay_stars", message);
  // The missing username must arrive as an empty optional, not as an empty string. The update is
  // built by hand because press() offers no way to change the sender.
  query.from_user.username.reset();
  framework::types::Update update;
  update.callback_query = query;
  host.feed(update);

  EXPECT_EQ(host.journal.at(0), "get_key_count(-100123)");
  EXPECT_EQ(host.journal.at(1), "check_user_exists(-100123)");
  ASSERT_EQ(host.added_users.size(), 1u);
  const auto& added = host.added_users[0];
  EXPECT_EQ(added.tg_id, 42);
  EXPECT_EQ(added.username, std::nullopt);
  EXPECT_EQ(added.first_name, "Иван");
  EXPECT_EQ(added.last_name, "Петров");
  EXPECT_EQ(added.language_code, "ru");
  EXPECT_FALSE(added.is_bot);
  EXPECT_EQ(added.session.update_id, 1) << "the update's own session is handed on";
}

TEST_F(Menu, FallsBackToANewMessageWhenTheMenuCannotBeShown) {
  host.fail("edit_or_send_message",
            [] { throw TelegramError(400, "Bad Request: chat not found"); });
  EXPECT_EQ(host.press("pay_stars"), framework::UpdateOutcome::handled);

  const auto logs = host.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].level, spdlog::level::warn);
  EXPECT_EQ(logs[0].text,
            "Не удалось отредактировать сообщение, пробуем удалить и отправить новое: "
            "Bad Request: chat not found");
  EXPECT_EQ(bot_calls(host.journal),
            (std::vector<std::string>{"bot.deleteMessage", "bot.sendMessage"}));
  const auto deleted = host.bot.calls_of<framework::DeleteMessageParams>();
  EXPECT_EQ(deleted.at(0),
            (framework::DeleteMessageParams{kChatId, stars::testing::kMenuMessageId}));
  const auto sent = host.bot.calls_of<framework::SendMessageParams>();
  EXPECT_EQ(sent.at(0).chat_id, kChatId);
  EXPECT_EQ(sent.at(0).text, host.texts.AMOUNT_TEXT);
  EXPECT_EQ(sent.at(0).reply_markup, host.shown.at(0).reply_markup) << "the same keyboard";
  EXPECT_EQ(host.stored_state(), kChoosing);
}

TEST_F(Menu, IgnoresAFailedDeletionInTheFallback) {
  host.fail("edit_or_send_message", [] { throw framework::Error(""); });
  host.bot.fail("deleteMessage", "Bad Request: message to delete not found");
  EXPECT_EQ(host.press("pay_stars"), framework::UpdateOutcome::handled);
  const auto logs = host.logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].text,
            "Не удалось отредактировать сообщение, пробуем удалить и отправить новое: ")
      << "an error without a message leaves the line ending in ': '";
  EXPECT_EQ(bot_calls(host.journal),
            (std::vector<std::string>{"bot.deleteMessage", "bot.sendMessage"}));
  EXPECT_EQ(host.stored_state(), kChoosing);
}

TEST_F(Menu, EndsWithTheErrorWhenTheNewMessageFailsToo) {
  host.fail("edit_or_send_message",
            [] { throw TelegramError(400, "Bad Request: chat not found"); });
  host.bot.fail("sendMessage", "Forbidden: bot was blocked by the user", 1, 403);
  EXPECT_EQ(host.press("pay_stars"), framework::UpdateOutcome::failed);
  ASSERT_EQ(host.dispatcher_errors.size(), 1u);
  try {
    std::rethrow_exception(host.dispatcher_errors[0]);
  } catch (const TelegramError& error) {
    EXPECT_STREQ(error.what(), "Forbidden: bot was blocked by the user");
  }
  EXPECT_EQ(host.logs().size(), 1u);
  EXPECT_EQ(host.stored_state(), std::nullopt);
}

// The default answers let the handler reach all three operations, so each armed failure really
// fires. Unlike a failed edit, a database error has no fallback and no log line; it goes straight
// to the dispatcher.
TEST(MenuFailures, DatabaseFailuresEndTheHandlerBeforeAnythingIsShown) {
  for (const char* operation : {"get_key_count", "check_user_exists", "add_user"}) {
    FakeHost host;
    host.load();
    host.fail(operation, [] { throw host::DatabaseError("database is locked"); });
    EXPECT_EQ(host.press("pay_stars"), framework::UpdateOutcome::failed) << operation;
    EXPECT_TRUE(host.shown.empty()) << operation;
    EXPECT_TRUE(host.logs().empty()) << operation;
    EXPECT_EQ(host.stored_state(), std::nullopt) << operation;
  }
}

// The first lookup needs the chat of the message. Without one the handler fails before any host
// call, which is why the journal stays empty.
TEST_F(Menu, AQueryWithoutAMessageFails) {
  EXPECT_EQ(host.press("pay_stars", std::nullopt), framework::UpdateOutcome::failed);
  EXPECT_TRUE(host.journal.empty());
  EXPECT_EQ(host.stored_state(), std::nullopt);
}

// Opening the menu changes the state but leaves the data of the conversation alone, so an amount
// stored earlier is still there afterwards.
TEST_F(Menu, KeepsTheConversationData) {
  auto state = host.context();
  boost::json::object data;
  data["amount"] = 300;
  stars::testing::run_awaitable(state.set_data(data));
  host.press("pay_stars");
  EXPECT_EQ(host.stored_data(), data);
}

}  // namespace
