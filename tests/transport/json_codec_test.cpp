#include "framework/transport/json_codec.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace {

namespace json = boost::json;
using framework::transport::parse_update;
using framework::transport::ParseError;
using framework::transport::peek_update_id;
using framework::transport::to_json;
namespace types = framework::types;

struct ValidUpdate {
  const char* name;
  const char* json;
  std::function<void(const types::Update&)> check;
};

// Test names come from `name`; this keeps gtest from dumping the bytes.
void PrintTo(const ValidUpdate& param, std::ostream* out) { *out << param.name; }

// Shaped like what the Bot API sends, with the extra fields it sends that the framework ignores.
const ValidUpdate kValidUpdates[] = {
    {"text_message_with_unknown_fields",
     R"({"update_id":900001,"message":{"message_id":17,"date":1717000000,
         "from":{"id":42,"is_bot":false,"first_name":"Ann","last_name":"Lee","username":"ann",
                 "language_code":"en","is_premium":true},
         "chat":{"id":42,"type":"private","first_name":"Ann","username":"ann"},
         "text":"/start","entities":[{"offset":0,"length":6,"type":"bot_command"}],
         "some_future_field":{"nested":[1,2,3]}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.message);
       const auto& message = *update.message;
       EXPECT_EQ(update.update_id, 900001);
       EXPECT_EQ(message.message_id, 17);
       EXPECT_EQ(message.date, 1717000000);
       EXPECT_EQ(
           message.chat,
           (types::Chat{.id = 42, .type = "private", .username = "ann", .first_name = "Ann"}));
       EXPECT_EQ(message.from_user, (types::User{.id = 42,
                                                 .first_name = "Ann",
                                                 .last_name = "Lee",
                                                 .username = "ann",
                                                 .language_code = "en"}));
       EXPECT_EQ(message.text, "/start");
       EXPECT_FALSE(message.successful_payment);
       EXPECT_FALSE(update.callback_query);
       EXPECT_FALSE(update.pre_checkout_query);
     }},
    {"successful_payment_with_every_field",
     R"({"update_id":900002,"message":{"message_id":18,"date":1717000100,
         "chat":{"id":42,"type":"private"},"from":{"id":42,"is_bot":false,"first_name":"Ann"},
         "successful_payment":{"currency":"XTR","total_amount":500,
           "invoice_payload":"stars:500","subscription_expiration_date":1719600000,
           "is_recurring":true,"is_first_recurring":false,"shipping_option_id":"none",
           "order_info":{"name":"Ann Lee","phone_number":"+100","email":"a@example.org",
             "shipping_address":{"country_code":"DE","state":"","city":"Berlin",
               "street_line1":"Main 1","street_line2":"","post_code":"10115"}},
           "telegram_payment_charge_id":"stxABC","provider_payment_charge_id":"42_7"}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.message && update.message->successful_payment);
       EXPECT_EQ(
           *update.message->successful_payment,
           (types::SuccessfulPayment{
               .currency = "XTR",
               .total_amount = 500,
               .invoice_payload = "stars:500",
               .subscription_expiration_date = 1719600000,
               .is_recurring = true,
               .is_first_recurring = false,
               .shipping_option_id = "none",
               .order_info = types::OrderInfo{.name = "Ann Lee",
                                              .phone_number = "+100",
                                              .email = "a@example.org",
                                              .shipping_address =
                                                  types::ShippingAddress{.country_code = "DE",
                                                                         .state = "",
                                                                         .city = "Berlin",
                                                                         .street_line1 = "Main 1",
                                                                         .street_line2 = "",
                                                                         .post_code = "10115"}},
               .telegram_payment_charge_id = "stxABC",
               .provider_payment_charge_id = "42_7"}));
     }},
    {"stars_payment_without_provider_charge_id",
     R"({"update_id":900003,"message":{"message_id":19,"date":1717000200,
         "chat":{"id":42,"type":"private"},
         "successful_payment":{"currency":"XTR","total_amount":1,"invoice_payload":"p",
           "telegram_payment_charge_id":"stxDEF"}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.message && update.message->successful_payment);
       const auto& payment = *update.message->successful_payment;
       EXPECT_EQ(payment.telegram_payment_charge_id, "stxDEF");
       EXPECT_EQ(payment.provider_payment_charge_id, "");
       EXPECT_FALSE(payment.order_info);
       EXPECT_FALSE(payment.is_recurring);
     }},
    {"invoice_message_with_pay_keyboard",
     R"({"update_id":900004,"message":{"message_id":20,"date":1717000300,
         "chat":{"id":-100,"type":"supergroup","title":"Shop"},
         "invoice":{"title":"500 Stars","description":"Top up","start_parameter":"",
                    "currency":"XTR","total_amount":500},
         "reply_markup":{"inline_keyboard":[[{"text":"Pay 500","pay":true}],
             [{"text":"Back","callback_data":"back"},{"text":"Help","url":"https://t.me/x"}]]}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.message);
       const auto& message = *update.message;
       EXPECT_EQ(message.chat.title, "Shop");
       EXPECT_FALSE(message.from_user);
       EXPECT_EQ(message.invoice, (types::Invoice{.title = "500 Stars",
                                                  .description = "Top up",
                                                  .start_parameter = "",
                                                  .currency = "XTR",
                                                  .total_amount = 500}));
       EXPECT_EQ(message.reply_markup,
                 (types::InlineKeyboardMarkup{{{{.text = "Pay 500", .pay = true}},
                                               {{.text = "Back", .callback_data = "back"},
                                                {.text = "Help", .url = "https://t.me/x"}}}}));
     }},
    {"callback_query_with_message",
     R"({"update_id":900005,"callback_query":{"id":"4382","chat_instance":"-77",
         "from":{"id":42,"is_bot":false,"first_name":"Ann"},"data":"amount:500",
         "message":{"message_id":21,"date":1717000400,"chat":{"id":42,"type":"private"},
                    "text":"Choose"}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.callback_query);
       const auto& query = *update.callback_query;
       EXPECT_EQ(query.id, "4382");
       EXPECT_EQ(query.chat_instance, "-77");
       EXPECT_EQ(query.from_user.id, 42);
       EXPECT_EQ(query.data, "amount:500");
       ASSERT_TRUE(query.message);
       EXPECT_EQ(query.message->message_id, 21);
       EXPECT_EQ(query.message->text, "Choose");
     }},
    {"callback_query_without_message",
     R"({"update_id":900006,"callback_query":{"id":"4383","chat_instance":"-78",
         "from":{"id":43,"is_bot":false,"first_name":"Bo"},"inline_message_id":"AAE"}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.callback_query);
       EXPECT_FALSE(update.callback_query->message);
       EXPECT_FALSE(update.callback_query->data);
       EXPECT_EQ(update.callback_query->inline_message_id, "AAE");
     }},
    {"callback_query_with_inaccessible_message",
     R"({"update_id":900007,"callback_query":{"id":"4384","chat_instance":"-79",
         "from":{"id":44,"is_bot":false,"first_name":"Cy"},"data":"x",
         "message":{"message_id":5,"date":0,"chat":{"id":44,"type":"private"}}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.callback_query && update.callback_query->message);
       EXPECT_EQ(update.callback_query->message->date, 0);
       EXPECT_EQ(update.callback_query->message->chat.id, 44);
     }},
    {"pre_checkout_query",
     R"({"update_id":900008,"pre_checkout_query":{"id":"pcq-1","currency":"XTR",
         "total_amount":250,"invoice_payload":"stars:250",
         "from":{"id":42,"is_bot":false,"first_name":"Ann","language_code":"de"}}})",
     [](const types::Update& update) {
       ASSERT_TRUE(update.pre_checkout_query);
       const auto& query = *update.pre_checkout_query;
       EXPECT_EQ(query.id, "pcq-1");
       EXPECT_EQ(query.currency, "XTR");
       EXPECT_EQ(query.total_amount, 250);
       EXPECT_EQ(query.invoice_payload, "stars:250");
       EXPECT_EQ(query.from_user.language_code, "de");
       EXPECT_FALSE(query.shipping_option_id);
       EXPECT_FALSE(query.order_info);
       EXPECT_FALSE(update.message);
     }},
    {"update_of_a_kind_not_modelled",
     R"({"update_id":900009,"edited_message":{"message_id":1,"date":1,
         "chat":{"id":1,"type":"private"}}})",
     [](const types::Update& update) {
       EXPECT_EQ(update.update_id, 900009);
       EXPECT_FALSE(update.message);
       EXPECT_FALSE(update.callback_query);
       EXPECT_FALSE(update.pre_checkout_query);
     }},
};

class ValidUpdateTest : public ::testing::TestWithParam<ValidUpdate> {};

TEST_P(ValidUpdateTest, Parses) { GetParam().check(parse_update(json::parse(GetParam().json))); }

INSTANTIATE_TEST_SUITE_P(Codec, ValidUpdateTest, ::testing::ValuesIn(kValidUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidUpdate {
  const char* name;
  const char* json;
  const char* field;  // the path the error must name
};

void PrintTo(const InvalidUpdate& param, std::ostream* out) { *out << param.name; }

const InvalidUpdate kInvalidUpdates[] = {
    {"no_update_id", R"({"message":{"message_id":1,"date":1,"chat":{"id":1,"type":"private"}}})",
     "update.update_id"},
    {"update_id_as_text", R"({"update_id":"12"})", "update.update_id"},
    {"message_without_chat", R"({"update_id":1,"message":{"message_id":1,"date":1}})",
     "update.message.chat"},
    {"chat_without_id", R"({"update_id":1,"message":{"message_id":1,"date":1,
                             "chat":{"type":"private"}}})",
     "update.message.chat.id"},
    {"message_id_as_float", R"({"update_id":1,"message":{"message_id":1.5,"date":1,
                                 "chat":{"id":1,"type":"private"}}})",
     "update.message.message_id"},
    {"text_as_number", R"({"update_id":1,"message":{"message_id":1,"date":1,
                            "chat":{"id":1,"type":"private"},"text":5}})",
     "update.message.text"},
    {"payment_without_charge_id",
     R"({"update_id":1,"message":{"message_id":1,"date":1,"chat":{"id":1,"type":"private"},
         "successful_payment":{"currency":"XTR","total_amount":5,"invoice_payload":"p"}}})",
     "update.message.successful_payment.telegram_payment_charge_id"},
    {"payment_amount_as_text",
     R"({"update_id":1,"message":{"message_id":1,"date":1,"chat":{"id":1,"type":"private"},
         "successful_payment":{"currency":"XTR","total_amount":"5","invoice_payload":"p",
                               "telegram_payment_charge_id":"c"}}})",
     "update.message.successful_payment.total_amount"},
    {"callback_query_without_chat_instance",
     R"({"update_id":1,"callback_query":{"id":"q","from":{"id":1,"is_bot":false,
         "first_name":"A"}}})",
     "update.callback_query.chat_instance"},
    {"pre_checkout_without_from",
     R"({"update_id":1,"pre_checkout_query":{"id":"q","currency":"XTR","total_amount":1,
         "invoice_payload":"p"}})",
     "update.pre_checkout_query.from"},
    {"user_is_bot_as_text",
     R"({"update_id":1,"pre_checkout_query":{"id":"q","currency":"XTR","total_amount":1,
         "invoice_payload":"p","from":{"id":1,"is_bot":"no","first_name":"A"}}})",
     "update.pre_checkout_query.from.is_bot"},
    {"button_without_text",
     R"({"update_id":1,"message":{"message_id":1,"date":1,"chat":{"id":1,"type":"private"},
         "reply_markup":{"inline_keyboard":[[{"text":"ok","pay":true}],[{"url":"x"}]]}}})",
     "update.message.reply_markup.inline_keyboard[1][0].text"},
    {"update_not_an_object", R"([1,2])", "update"},
};

class InvalidUpdateTest : public ::testing::TestWithParam<InvalidUpdate> {};

TEST_P(InvalidUpdateTest, NamesTheField) {
  try {
    (void)parse_update(json::parse(GetParam().json));
    FAIL() << "parsed";
  } catch (const framework::Error& error) {
    EXPECT_NE(dynamic_cast<const ParseError*>(&error), nullptr);
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with(std::string(GetParam().field) + ":")) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Codec, InvalidUpdateTest, ::testing::ValuesIn(kInvalidUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PeekUpdateId, ReadsTheIdOfUpdatesThatDoNotParse) {
  const struct {
    const char* json;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"update_id":77,"message":{"broken":true}})", 77},
      {R"({"update_id":9007199254740993})", 9007199254740993},
      {R"({"update_id":"77"})", std::nullopt},
      // No offset can pass the largest id, and a negative one would count from the end.
      {R"({"update_id":9223372036854775807})", std::nullopt},
      {R"({"update_id":9223372036854775806})", 9223372036854775806},
      {R"({"update_id":-5})", std::nullopt},
      {R"({"update_id":1e3})", std::nullopt},
      {R"({"message":{}})", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(peek_update_id(json::parse(c.json)), c.id) << c.json;
}

struct Serialized {
  const char* name;
  json::object actual;
  const char* expected;
};

void PrintTo(const Serialized& param, std::ostream* out) { *out << param.name; }

const types::InlineKeyboardMarkup kPayKeyboard{
    {{{.text = "Pay", .pay = true}}, {{.text = "Cancel", .callback_data = "cancel"}}}};

class SerializationTest : public ::testing::TestWithParam<Serialized> {};

TEST_P(SerializationTest, ProducesTheBody) {
  EXPECT_EQ(GetParam().actual, json::parse(GetParam().expected).as_object())
      << json::serialize(GetParam().actual);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, SerializationTest,
    ::testing::Values(
        Serialized{
            "invoice_exactly_the_fields_given",
            to_json(framework::SendInvoiceParams{.chat_id = 42,
                                                 .title = "500 Stars",
                                                 .description = "Top up 500",
                                                 .payload = "stars:500",
                                                 .provider_token = "",
                                                 .currency = "XTR",
                                                 .prices = {{.label = "500 Stars", .amount = 500}},
                                                 .reply_markup = kPayKeyboard}),
            R"({"chat_id":42,"title":"500 Stars","description":"Top up 500",
                       "payload":"stars:500","provider_token":"","currency":"XTR",
                       "prices":[{"label":"500 Stars","amount":500}],
                       "reply_markup":{"inline_keyboard":[[{"text":"Pay","pay":true}],
                         [{"text":"Cancel","callback_data":"cancel"}]]}})"},
        Serialized{"invoice_without_keyboard",
                   to_json(framework::SendInvoiceParams{
                       .chat_id = -5,
                       .title = "t",
                       .description = "d",
                       .payload = "p",
                       .currency = "XTR",
                       .prices = {types::LabeledPrice{"a", 1}, types::LabeledPrice{"b", 2}}}),
                   R"({"chat_id":-5,"title":"t","description":"d","payload":"p",
                       "provider_token":"","currency":"XTR",
                       "prices":[{"label":"a","amount":1},{"label":"b","amount":2}]})"},
        Serialized{"message_without_keyboard",
                   to_json(framework::SendMessageParams{.chat_id = 1, .text = "hi"}),
                   R"({"chat_id":1,"text":"hi"})"},
        Serialized{"edit_with_keyboard",
                   to_json(framework::EditMessageTextParams{
                       .chat_id = 1,
                       .message_id = 9,
                       .text = "new",
                       .reply_markup = types::InlineKeyboardMarkup{{{{.text = "Go",
                                                                      .url = "https://t.me/x"}}}}}),
                   R"({"chat_id":1,"message_id":9,"text":"new",
                       "reply_markup":{"inline_keyboard":[[{"text":"Go",
                         "url":"https://t.me/x"}]]}})"},
        Serialized{"delete", to_json(framework::DeleteMessageParams{.chat_id = 1, .message_id = 2}),
                   R"({"chat_id":1,"message_id":2})"},
        Serialized{"pre_checkout_refusal",
                   to_json(framework::AnswerPreCheckoutQueryParams{
                       .pre_checkout_query_id = "q", .ok = false, .error_message = "Sold out"}),
                   R"({"pre_checkout_query_id":"q","ok":false,"error_message":"Sold out"})"},
        Serialized{"pre_checkout_confirmation",
                   to_json(framework::AnswerPreCheckoutQueryParams{.pre_checkout_query_id = "q",
                                                                   .ok = true}),
                   R"({"pre_checkout_query_id":"q","ok":true})"},
        Serialized{"callback_answer_without_text",
                   to_json(framework::AnswerCallbackQueryParams{.callback_query_id = "c"}),
                   R"({"callback_query_id":"c"})"},
        Serialized{"get_updates",
                   to_json(framework::transport::GetUpdatesParams{
                       .offset = 11,
                       .limit = 100,
                       .timeout = 25,
                       .allowed_updates = std::vector<std::string>{"message"}}),
                   R"({"offset":11,"limit":100,"timeout":25,"allowed_updates":["message"]})"},
        Serialized{"get_updates_first_call", to_json(framework::transport::GetUpdatesParams{}),
                   R"({"timeout":0})"},
        Serialized{"set_webhook_every_field",
                   to_json(framework::transport::SetWebhookParams{
                       .url = "https://bot.example.org/hook",
                       .secret_token = "s3cr3t_-",
                       .allowed_updates = std::vector<std::string>{"message", "pre_checkout_query"},
                       .max_connections = 100,
                       .drop_pending_updates = true}),
                   R"({"url":"https://bot.example.org/hook","secret_token":"s3cr3t_-",
                       "allowed_updates":["message","pre_checkout_query"],
                       "max_connections":100,"drop_pending_updates":true})"},
        Serialized{"set_webhook_url_only",
                   to_json(framework::transport::SetWebhookParams{.url = "https://a.example/h"}),
                   R"({"url":"https://a.example/h"})"},
        Serialized{"delete_webhook_keeping_updates",
                   to_json(framework::transport::DeleteWebhookParams{}), R"({})"},
        Serialized{"delete_webhook_dropping_updates",
                   to_json(framework::transport::DeleteWebhookParams{.drop_pending_updates = true}),
                   R"({"drop_pending_updates":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, WebhookInfoReadsWhatTelegramSends) {
  using framework::transport::parse_webhook_info;
  const types::WebhookInfo full = parse_webhook_info(json::parse(R"({
      "url":"https://bot.example.org/hook","has_custom_certificate":false,
      "pending_update_count":3,"ip_address":"203.0.113.7","last_error_date":1717000000,
      "last_error_message":"Wrong response from the webhook: 401 Unauthorized",
      "max_connections":40,"allowed_updates":["message","callback_query"],
      "some_future_field":1})"));
  EXPECT_EQ(full, (types::WebhookInfo{
                      .url = "https://bot.example.org/hook",
                      .pending_update_count = 3,
                      .ip_address = "203.0.113.7",
                      .last_error_date = 1717000000,
                      .last_error_message = "Wrong response from the webhook: 401 Unauthorized",
                      .max_connections = 40,
                      .allowed_updates = std::vector<std::string>{"message", "callback_query"}}));
  // No webhook set: the url is there, empty, and the optional fields are not.
  EXPECT_EQ(parse_webhook_info(json::parse(
                R"({"url":"","has_custom_certificate":false,"pending_update_count":0})")),
            types::WebhookInfo{});
  try {
    parse_webhook_info(
        json::parse(R"({"url":"x","pending_update_count":0,"allowed_updates":[1]})"));
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& error) {
    EXPECT_STREQ(error.what(), "webhook_info.allowed_updates[0]: expected a string");
  }
}

// getMyCommands' answer read back into what setMyCommands sent: the menu compares equal, so
// that the bot sets it only when it differs.
TEST(Codec, CommandMenuSurvivesARoundTrip) {
  using framework::transport::parse_bot_commands;
  const framework::transport::SetMyCommandsParams params{
      .commands = {{.command = "start", .description = "Главный экран"},
                   {.command = "paysupport", .description = "Поддержка"}}};
  const json::object body = to_json(params);
  EXPECT_EQ(parse_bot_commands(body.at("commands")), params.commands);
  EXPECT_TRUE(parse_bot_commands(json::array()).empty());
  try {
    parse_bot_commands(json::parse(R"([{"command":"start"}])"));
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& error) {
    EXPECT_STREQ(error.what(), "commands[0].description: required field is missing");
  }
}

TEST(Codec, KeyboardSurvivesARoundTrip) {
  EXPECT_EQ(framework::transport::parse_inline_keyboard_markup(to_json(kPayKeyboard)),
            kPayKeyboard);
}

}  // namespace
