// The Bot API as the bot sees it over HTTP: envelopes, tokens, parameter encodings, the
// validation rules of sendMessage and sendInvoice, and the edit and delete errors.

#include "emulator/emulator.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "emulator/validation.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::EmulatorTest;
using testing::repeated;

// Parsing here lets reply_markup travel as a nested object in a JSON body instead of as a string.
// Malformed text throws, so a typo in a test's own keyboard ends that test at once.
boost::json::value keyboard(const std::string& json) { return boost::json::parse(json); }

class BotApiTest : public EmulatorTest {};

TEST_F(BotApiTest, AnswersCarryTheOkOrErrorEnvelopeAndMatchingHttpStatus) {
  const Answer me = bot_.call("getMe");
  EXPECT_EQ(me.status, 200u);
  EXPECT_TRUE(me.ok());
  EXPECT_EQ(me.result().at("id").as_int64(), emulator_.options().bot_user_id);
  EXPECT_TRUE(me.result().at("is_bot").as_bool());

  // No chat has the id 999 here, so a well-formed call is refused for its chat alone.
  const Answer refused = bot_.call("sendMessage", {{"chat_id", 999}, {"text", "hi"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error_code(), 400);
  EXPECT_EQ(refused.description(), texts::kChatNotFound);
  // A refusal leaves "result" out altogether, so a client can tell the two envelopes apart by
  // their keys as well as by "ok".
  EXPECT_FALSE(refused.body.contains("result"));
}

TEST_F(BotApiTest, WrongTokenUnknownMethodAndMethodCase) {
  // The token is part of the path, so a wrong one needs a client that takes the path as written.
  testing::HttpClient http(emulator_.port());
  const Answer wrong_token = http.post_json("/bot123456:WRONG/getMe", {});
  EXPECT_EQ(wrong_token.status, 401u);
  EXPECT_EQ(wrong_token.description(), texts::kInvalidToken);
  // The token is checked before the method.
  EXPECT_EQ(http.post_json("/bot123456:WRONG/noSuchMethod", {}).status, 401u);

  const Answer unknown = bot_.call("noSuchMethod");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.description(), texts::kMethodNotFound);

  // A caller may name itself in the path; its calls are recorded under the name.
  const std::string token = emulator_.options().token;
  EXPECT_TRUE(http.post_json("/via/replica-2/bot" + token + "/getMe", {}).ok());
  // The newest getMe record is the one just made, so back() holds however many getMe calls were
  // recorded before it.
  EXPECT_EQ(emulator_.requests("getMe").back().via, "replica-2");
  // The name prefix does not get round the token check: the same wrong token still gives 401. A
  // path that stops after the name has no token to judge and gives 404 instead.
  EXPECT_EQ(http.post_json("/via/replica-2/bot123456:WRONG/getMe", {}).status, 401u);
  EXPECT_EQ(http.post_json("/via/replica-2", {}).status, 404u);

  // Method names match in any letter case, while the record keeps the canonical spelling. That is
  // why a call made as "sendmessage" is found by asking for "sendMessage".
  EXPECT_TRUE(bot_.call("GETME").ok());
  EXPECT_TRUE(bot_.call("sendmessage", {{"chat_id", kUser}, {"text", "hi"}}).ok());
  ASSERT_EQ(emulator_.requests("sendMessage").size(), 1u);
  EXPECT_EQ(emulator_.requests("sendMessage")[0].method, "sendMessage");
}

// Telegram's production and test environments each know only their own bots.
TEST(BotApiEnvironments, EachServesItsOwnFormOfThePathAndRefusesTheOther) {
  for (const bool test_environment : {false, true}) {
    SCOPED_TRACE(test_environment ? "the test environment" : "production");
    Emulator emulator(EmulatorOptions{.test_environment = test_environment});
    emulator.start();
    testing::HttpClient http(emulator.port());
    const std::string bot = "/bot" + emulator.options().token;
    const Answer production = http.post_json(bot + "/getMe", {});
    const Answer test = http.post_json(bot + "/test/getMe", {});
    const Answer& served = test_environment ? test : production;
    const Answer& refused = test_environment ? production : test;
    EXPECT_TRUE(served.ok()) << served.body;
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.description(), texts::kInvalidToken);
    EXPECT_EQ(emulator.requests("getMe").size(), 1u) << "a refused call is not carried out";
    EXPECT_EQ(http.post_json(bot + "/test", {}).status, test_environment ? 401u : 404u);
    // Emulator::api_url is the served form.
    EXPECT_EQ(emulator.api_url(), emulator.base_url() + bot + (test_environment ? "/test" : ""));
  }
}

TEST_F(BotApiTest, ParametersArriveAsJsonFormOrQueryString) {
  const std::string markup = R"({"inline_keyboard":[[{"text":"A","callback_data":"a"}]]})";
  const std::string encoded_markup =
      "%7B%22inline_keyboard%22%3A%5B%5B%7B%22text%22%3A%22A%22%2C%22callback_data%22%3A%22a%22%7D%5D%5D%7D";
  const Answer as_json = bot_.call(
      "sendMessage", {{"chat_id", kUser}, {"text", "one two"}, {"reply_markup", keyboard(markup)}});
  const Answer as_form =
      bot_.call_form("sendMessage", "chat_id=" + std::to_string(kUser) +
                                        "&text=one+two&reply_markup=" + encoded_markup);
  const Answer as_query =
      bot_.call_query("sendMessage", "chat_id=" + std::to_string(kUser) +
                                         "&text=one%20two&reply_markup=" + encoded_markup);
  for (const Answer* answer : {&as_json, &as_form, &as_query}) {
    ASSERT_TRUE(answer->ok()) << answer->description();
    EXPECT_EQ(answer->result().at("text").as_string(), "one two");
    EXPECT_EQ(boost::json::serialize(answer->result().at("reply_markup")), markup);
  }
  const auto messages = emulator_.messages(kUser);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].message_id, 1);
  EXPECT_EQ(messages[2].message_id, 3);
}

TEST_F(BotApiTest, ConnectionIsKeptAlive) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bot_.call("getMe").ok());
  EXPECT_EQ(bot_.http().connections_opened(), 1);
  // The emulator's own counts agree with the client's.
  testing::HttpClient another(emulator_.port());
  ASSERT_TRUE(another.post_json("/bot" + emulator_.options().token + "/getMe", {}).ok());
  // One connection belongs to bot_ and one to the second client. The requests are the three getMe
  // calls of the loop plus one, 4 in all, so the fixture must send nothing of its own before the
  // test body runs.
  EXPECT_EQ(emulator_.connections_accepted(), 2u);
  EXPECT_EQ(emulator_.requests_received(), 4u);
}

// One row of a validation table: change turns valid parameters into the case under test, and error
// is the exact description expected. The view does not own its text, so it must point at something
// that outlives the table, such as a string literal.
struct Rule {
  std::string name;
  std::function<void(boost::json::object&)> change;
  std::optional<std::string_view> error;  // nothing: accepted
};

// Makes a change that adds a parameter or overwrites it. The value is converted to JSON once, when
// the row is built, and copied into the parameters on each call, so the row owns everything it
// needs.
template <class Value>
std::function<void(boost::json::object&)> set(std::string name, Value value) {
  return [name = std::move(name), json = boost::json::value_from(std::move(value))](auto& params) {
    params[name] = json;
  };
}

std::function<void(boost::json::object&)> with_keyboard(std::string json) {
  return
      [json = std::move(json)](auto& params) { params["reply_markup"] = boost::json::parse(json); };
}

TEST_F(BotApiTest, SendMessageRules) {
  const std::string emoji = "😀";  // two UTF-16 units
  const std::vector<Rule> rules{
      {"empty text", [](auto& p) { p["text"] = ""; }, texts::kTextEmpty},
      {"missing text", [](auto& p) { p.erase("text"); }, texts::kTextEmpty},
      {"only whitespace", [](auto& p) { p["text"] = " \n "; }, texts::kTextEmpty},
      {"only markup",
       [](auto& p) {
         p["text"] = "<b></b>";
         p["parse_mode"] = "HTML";
       },
       texts::kTextEmpty},
      {"4096 characters", [](auto& p) { p["text"] = repeated("я", 4096); }, std::nullopt},
      {"4097 characters", [](auto& p) { p["text"] = repeated("a", 4097); }, texts::kTextTooLong},
      {"2048 emoji are 4096 units", [&](auto& p) { p["text"] = repeated(emoji, 2048); },
       std::nullopt},
      {"2049 emoji", [&](auto& p) { p["text"] = repeated(emoji, 2049); }, texts::kTextTooLong},
      {"markup does not count",
       [](auto& p) {
         p["text"] = "<b>" + repeated("a", 4096) + "</b>";
         p["parse_mode"] = "HTML";
       },
       std::nullopt},
      {"unknown chat", [](auto& p) { p["chat_id"] = 5; }, texts::kChatNotFound},
      {"no chat_id", [](auto& p) { p.erase("chat_id"); }, texts::kChatIdEmpty},
      {"callback data of 64 bytes",
       with_keyboard(R"({"inline_keyboard":[[{"text":"A","callback_data":")" + repeated("ж", 32) +
                     R"("}]]})"),
       std::nullopt},
      {"callback data of 65 bytes",
       with_keyboard(R"({"inline_keyboard":[[{"text":"A","callback_data":")" + repeated("x", 65) +
                     R"("}]]})"),
       texts::kButtonDataInvalid},
      {"empty callback data",
       with_keyboard(R"({"inline_keyboard":[[{"text":"A","callback_data":""}]]})"),
       texts::kButtonDataInvalid},
      {"a button without an action", with_keyboard(R"({"inline_keyboard":[[{"text":"A"}]]})"),
       texts::kTextButtonsUnallowed},
      {"a url button",
       with_keyboard(R"({"inline_keyboard":[[{"text":"A","url":"https://t.me/x"}]]})"),
       std::nullopt},
      {"keyboard that is not JSON", [](auto& p) { p["reply_markup"] = "{oops"; },
       texts::kReplyMarkupUnparsable},
      {"a row that is not an array", with_keyboard(R"({"inline_keyboard":[{"text":"A"}]})"),
       texts::kKeyboardRowNotArray},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    boost::json::object params{{"chat_id", kUser}, {"text", "Hello"}};
    rule.change(params);
    const Answer answer = bot_.call("sendMessage", params);
    if (rule.error) {
      EXPECT_FALSE(answer.ok());
      EXPECT_EQ(answer.error_code(), 400);
      EXPECT_EQ(answer.description(), *rule.error);
    } else {
      EXPECT_TRUE(answer.ok()) << answer.description();
    }
  }
  // A JSON body cannot carry bytes that are not UTF-8; a form can.
  EXPECT_EQ(bot_.call_form("sendMessage", "chat_id=" + std::to_string(kUser) + "&text=%C3%28")
                .description(),
            texts::kNotUtf8);
}

// The default menu: kept as the last accepted setMyCommands gave it, untouched by a refused one.
TEST_F(BotApiTest, CommandMenuIsKeptAndReturned) {
  EXPECT_EQ(bot_.call("getMyCommands").result(), boost::json::array());
  const auto commands = [](std::string command, std::string description) {
    return boost::json::object{{"commands", boost::json::array{boost::json::object{
                                                {"command", std::move(command)},
                                                {"description", std::move(description)}}}}};
  };
  ASSERT_TRUE(bot_.call("setMyCommands", commands("paysupport", "Поддержка")).ok());
  const boost::json::value kept = bot_.call("getMyCommands").result();
  EXPECT_EQ(kept, boost::json::parse(R"([{"command":"paysupport","description":"Поддержка"}])"));

  const std::vector<std::pair<boost::json::object, std::string_view>> refused{
      {commands("/start", "Старт"), texts::kBotCommandInvalid},
      {commands("Start", "Старт"), texts::kBotCommandInvalid},
      {commands(repeated("a", 33), "Старт"), texts::kBotCommandInvalid},
      {commands("start", " "), texts::kCommandDescriptionInvalid},
      {commands("start", repeated("я", 257)), texts::kCommandDescriptionInvalid},
      {{}, texts::kCommandsMissing},
      {{{"commands", "[oops"}}, texts::kCommandsUnparsable},
  };
  for (const auto& [params, error] : refused) {
    SCOPED_TRACE(boost::json::serialize(params));
    const Answer answer = bot_.call("setMyCommands", params);
    EXPECT_EQ(answer.error_code(), 400);
    EXPECT_EQ(answer.description(), error);
  }
  EXPECT_EQ(bot_.call("getMyCommands").result(), kept);
  // An empty list clears the menu.
  ASSERT_TRUE(bot_.call("setMyCommands", {{"commands", boost::json::array()}}).ok());
  EXPECT_EQ(bot_.call("getMyCommands").result(), boost::json::array());
}

TEST_F(BotApiTest, SendInvoiceRules) {
  const auto price = [](std::int64_t amount) {
    return boost::json::object{{"label", "Stars"}, {"amount", amount}};
  };
  const std::vector<Rule> rules{
      {"the valid invoice", [](auto&) {}, std::nullopt},
      {"empty title", set("title", ""), "Bad Request: parameter \"title\" is required"},
      {"no description", [](auto& p) { p.erase("description"); },
       "Bad Request: parameter \"description\" is required"},
      {"empty payload", set("payload", ""), "Bad Request: parameter \"payload\" is required"},
      {"no currency", [](auto& p) { p.erase("currency"); },
       "Bad Request: parameter \"currency\" is required"},
      {"title of 1 character", set("title", "T"), std::nullopt},
      {"title of 32 Cyrillic characters", set("title", repeated("Ж", 32)), std::nullopt},
      {"title of 33 Cyrillic characters", set("title", repeated("Ж", 33)), texts::kTitleInvalid},
      {"title of 16 emoji (32 units)", set("title", repeated("😀", 16)), std::nullopt},
      {"title of 17 emoji (34 units)", set("title", repeated("😀", 17)), texts::kTitleInvalid},
      {"description of 255 characters", set("description", repeated("d", 255)), std::nullopt},
      {"description of 256 characters", set("description", repeated("d", 256)),
       texts::kDescriptionInvalid},
      {"payload of 128 bytes", set("payload", repeated("p", 128)), std::nullopt},
      {"payload of 129 bytes", set("payload", repeated("p", 129)), texts::kPayloadInvalid},
      {"payload of 65 characters but 130 bytes", set("payload", repeated("ю", 65)),
       texts::kPayloadInvalid},
      {"no price", set("prices", boost::json::array{}), texts::kNoPrice},
      {"two prices", set("prices", boost::json::array{price(50), price(50)}),
       texts::kStarsInvoiceInvalid},
      {"zero total", set("prices", boost::json::array{price(0)}), texts::kTotalNotPositive},
      {"negative total", set("prices", boost::json::array{price(-5)}), texts::kTotalNotPositive},
      {"10000 Stars, the most one invoice takes", set("prices", boost::json::array{price(10000)}),
       std::nullopt},
      {"10001 Stars", set("prices", boost::json::array{price(10001)}), texts::kTotalAmountInvalid},
      {"500000 Stars", set("prices", boost::json::array{price(500000)}),
       texts::kTotalAmountInvalid},
      // Two prices, so in another currency than Stars. Their sum would overflow 64 bits.
      {"total past the 64-bit range",
       [&](auto& p) {
         p["currency"] = "USD";
         p["provider_token"] = "284685063:TEST:abc";
         p["prices"] =
             boost::json::array{price(std::numeric_limits<std::int64_t>::max()), price(1)};
       },
       texts::kTotalAmountInvalid},
      {"total below the 64-bit range",
       [&](auto& p) {
         p["currency"] = "USD";
         p["provider_token"] = "284685063:TEST:abc";
         p["prices"] =
             boost::json::array{price(std::numeric_limits<std::int64_t>::min()), price(-1)};
       },
       texts::kTotalAmountInvalid},
      {"prices that are not JSON", set("prices", "[{oops"), texts::kPricesUnparsable},
      {"prices given as JSON text", set("prices", R"([{"label":"x","amount":7}])"), std::nullopt},
      {"a provider token", set("provider_token", "284685063:TEST:abc"),
       texts::kStarsInvoiceInvalid},
      {"an empty provider token", set("provider_token", ""), std::nullopt},
      {"tips", set("max_tip_amount", 10), texts::kStarsInvoiceInvalid},
      {"suggested tips", set("suggested_tip_amounts", boost::json::array{5}),
       texts::kStarsInvoiceInvalid},
      {"pay button first", with_keyboard(R"({"inline_keyboard":[[{"text":"Pay","pay":true}],
                                             [{"text":"Back","callback_data":"back"}]]})"),
       std::nullopt},
      {"first button not pay",
       with_keyboard(R"({"inline_keyboard":[[{"text":"Back","callback_data":"back"},
                                                                     {"text":"Pay","pay":true}]]})"),
       texts::kButtonPayInvalid},
      {"callback data of 65 bytes",
       with_keyboard(R"({"inline_keyboard":[[{"text":"Pay","pay":true}],
                                   [{"text":"B","callback_data":")" +
                     repeated("b", 65) + R"("}]]})"),
       texts::kButtonDataInvalid},
      {"unknown chat", set("chat_id", 5), texts::kChatNotFound},
  };
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.name);
    boost::json::object params = testing::stars_invoice(kUser);
    rule.change(params);
    const Answer answer = bot_.call("sendInvoice", params);
    if (rule.error) {
      EXPECT_FALSE(answer.ok());
      EXPECT_EQ(answer.description(), *rule.error);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.description();
      EXPECT_EQ(answer.result().at("invoice").at("currency").as_string(), "XTR");
    }
  }
}

TEST_F(BotApiTest, InvoiceIsStoredWithItsPriceAndPayload) {
  const auto id = bot_sends_invoice("topup:250");
  const auto invoice = emulator_.message(kUser, id);
  // Both the message and its invoice part are optional, and the lines below dereference them, so
  // the test stops here if either is absent.
  ASSERT_TRUE(invoice && invoice->invoice);
  EXPECT_EQ(invoice->invoice->payload, "topup:250");
  // The total comes from the prices of the helper's invoice. The 250 in the payload is opaque text
  // and has no bearing on it.
  EXPECT_EQ(invoice->invoice->total_amount, 100);
  EXPECT_EQ(invoice->sender, Sender::bot);
  // Having no text is what sets an invoice apart in EditErrors, where editing its text is refused.
  EXPECT_FALSE(invoice->text.has_value());
}

class EditAndDeleteTest : public EmulatorTest {
protected:
  // Without markup the request has no reply_markup key at all, which the emulator takes as a wish
  // to remove the keyboard. To keep a keyboard, a caller has to send it again.
  Answer edit(std::int64_t message_id, const std::string& text,
              std::optional<std::string> markup = std::nullopt) {
    boost::json::object params{{"chat_id", kUser}, {"message_id", message_id}, {"text", text}};
    if (markup) params["reply_markup"] = boost::json::parse(*markup);
    return bot_.call("editMessageText", params);
  }
  Answer remove(std::int64_t message_id) {
    return bot_.call("deleteMessage", {{"chat_id", kUser}, {"message_id", message_id}});
  }

  static constexpr const char* kKeyboard =
      R"({"inline_keyboard":[[{"text":"A","callback_data":"a"}]]})";
};

TEST_F(EditAndDeleteTest, EditChangesTextAndKeyboard) {
  const auto id = bot_sends("Choose", {{"reply_markup", boost::json::parse(kKeyboard)}});
  const Answer edited = edit(id, "Chosen");
  ASSERT_TRUE(edited.ok()) << edited.description();
  EXPECT_TRUE(edited.result().as_object().contains("edit_date"));
  const auto message = emulator_.message(kUser, id);
  EXPECT_EQ(message->text, "Chosen");
  EXPECT_FALSE(message->keyboard.has_value());  // an edit without reply_markup removes it
}

TEST_F(EditAndDeleteTest, EditErrors) {
  const auto text_id = bot_sends("Choose", {{"reply_markup", boost::json::parse(kKeyboard)}});
  const auto invoice_id = bot_sends_invoice();
  const auto user_message_id = emulator_.send_text(kUser, "hello");
  const auto deleted_id = bot_sends("gone");
  ASSERT_TRUE(remove(deleted_id).ok());

  EXPECT_EQ(edit(text_id, "Choose", kKeyboard).description(), texts::kMessageNotModified);
  EXPECT_TRUE(
      edit(text_id, "Choose", R"({"inline_keyboard":[[{"text":"B","callback_data":"b"}]]})").ok())
      << "a new keyboard is a modification";
  EXPECT_EQ(edit(999, "x").description(), texts::kMessageToEditNotFound);
  EXPECT_EQ(edit(deleted_id, "x").description(), texts::kMessageToEditNotFound);
  EXPECT_EQ(edit(invoice_id, "x").description(), texts::kNoTextToEdit);
  EXPECT_EQ(edit(user_message_id, "x").description(), texts::kMessageCantBeEdited);
  EXPECT_EQ(edit(text_id, "").description(), texts::kTextEmpty);
}

TEST_F(EditAndDeleteTest, DeletingTwiceFailsTheSecondTime) {
  const auto id = bot_sends("bye");
  const Answer first = remove(id);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.result().as_bool());
  // Deletion marks the message and does not erase it: messages() leaves it out, while message()
  // still finds it by id with deleted set. Tests can therefore tell a deleted message from one
  // that never existed.
  EXPECT_TRUE(emulator_.messages(kUser).empty());
  EXPECT_TRUE(emulator_.message(kUser, id)->deleted);

  // The record that remains must not let a second deletion succeed.
  EXPECT_EQ(remove(id).description(), texts::kMessageToDeleteNotFound);
  EXPECT_EQ(remove(999).description(), texts::kMessageToDeleteNotFound);
  EXPECT_EQ(bot_.call("deleteMessage", {{"chat_id", 5}, {"message_id", 1}}).description(),
            texts::kChatNotFound);
}

}  // namespace
}  // namespace emulator
