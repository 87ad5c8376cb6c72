#include "framework/transport/json_codec.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace framework::transport {

namespace json = boost::json;

namespace {

// Adds one step to a path: "message" and "chat" give "message.chat".
std::string join_path(std::string_view path, std::string_view key) {
  return fmt::format("{}.{}", path, key);
}

// Boost.JSON keeps integers in two kinds, signed and unsigned, so both are accepted as long as the
// value fits. 9223372036854775808, one above the signed maximum, is refused, and so is a number
// stored as a double, even 1.0.
std::int64_t as_int64(const json::value& value, std::string_view path) {
  if (value.is_int64()) return value.get_int64();
  if (value.is_uint64() &&
      value.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(value.get_uint64());
  }
  throw ParseError(fmt::format("{}: expected an integer", path));
}

bool as_bool(const json::value& value, std::string_view path) {
  if (!value.is_bool()) throw ParseError(fmt::format("{}: expected a boolean", path));
  return value.get_bool();
}

// Copies the text, so the result does not depend on the memory of the JSON value.
std::string as_string(const json::value& value, std::string_view path) {
  if (!value.is_string()) throw ParseError(fmt::format("{}: expected a string", path));
  return std::string(value.get_string());
}

// Returns a reference into `value`, good only as long as that value lives.
const json::array& as_array(const json::value& value, std::string_view path) {
  if (!value.is_array()) throw ParseError(fmt::format("{}: expected an array", path));
  return value.get_array();
}

// The fields of one JSON object, read by name. Every error names the field by its full path.
class Fields {
public:
  // Keeps a pointer to the object inside `value` and no copy, so a Fields must not outlive the
  // JSON it reads. Each reader makes one on its stack for the length of its own call.
  Fields(const json::value& value, std::string path) : path_(std::move(path)) {
    if (!value.is_object()) throw ParseError(fmt::format("{}: expected an object", path_));
    object_ = &value.get_object();
  }

  // A field Telegram sends as null is treated as absent.
  [[nodiscard]] const json::value* find(std::string_view key) const {
    const json::value* value = object_->if_contains(key);
    return value == nullptr || value->is_null() ? nullptr : value;
  }

  // As find() hides nulls, a required field sent as null is reported as missing and not as having
  // the wrong type.
  [[nodiscard]] const json::value& require(std::string_view key) const {
    const json::value* value = find(key);
    if (value == nullptr) {
      throw ParseError(fmt::format("{}: required field is missing", path_of(key)));
    }
    return *value;
  }

  [[nodiscard]] std::string path_of(std::string_view key) const { return join_path(path_, key); }

  [[nodiscard]] std::int64_t int64(std::string_view key) const {
    return as_int64(require(key), path_of(key));
  }
  [[nodiscard]] bool boolean(std::string_view key) const {
    return as_bool(require(key), path_of(key));
  }
  [[nodiscard]] std::string string(std::string_view key) const {
    return as_string(require(key), path_of(key));
  }

  // Optional refers to absence only: a field that is present with the wrong type still throws,
  // here and in the other optional readers.
  [[nodiscard]] std::optional<std::int64_t> optional_int64(std::string_view key) const {
    const json::value* value = find(key);
    if (value == nullptr) return std::nullopt;
    return as_int64(*value, path_of(key));
  }
  [[nodiscard]] std::optional<bool> optional_boolean(std::string_view key) const {
    const json::value* value = find(key);
    if (value == nullptr) return std::nullopt;
    return as_bool(*value, path_of(key));
  }
  [[nodiscard]] std::optional<std::string> optional_string(std::string_view key) const {
    const json::value* value = find(key);
    if (value == nullptr) return std::nullopt;
    return as_string(*value, path_of(key));
  }

  // An object field parsed by parse(value, path).
  template <class Parse>
  [[nodiscard]] auto object(std::string_view key, Parse parse) const {
    return parse(require(key), path_of(key));
  }
  // The return type is spelled out because the two returns, nullopt and the parsed value, have
  // different types and could not be deduced. `parse` is only examined there, not called.
  template <class Parse>
  [[nodiscard]] auto optional_object(std::string_view key, Parse parse) const
      -> std::optional<decltype(parse(std::declval<const json::value&>(), std::string()))> {
    const json::value* value = find(key);
    if (value == nullptr) return std::nullopt;
    return parse(*value, path_of(key));
  }

private:
  // Not owned; set by the constructor once the value has proved to be an object.
  const json::object* object_ = nullptr;
  std::string path_;
};

// The initialisers run in the order written, so when several fields are wrong the error names the
// first one in this list. The same goes for the other readers built this way.
types::User read_user(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.id = fields.int64("id"),
          .is_bot = fields.boolean("is_bot"),
          .first_name = fields.string("first_name"),
          .last_name = fields.optional_string("last_name"),
          .username = fields.optional_string("username"),
          .language_code = fields.optional_string("language_code")};
}

// Only id and type are needed; which of the names are there depends on the kind of chat, and this
// is not checked.
types::Chat read_chat(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.id = fields.int64("id"),
          .type = fields.string("type"),
          .title = fields.optional_string("title"),
          .username = fields.optional_string("username"),
          .first_name = fields.optional_string("first_name"),
          .last_name = fields.optional_string("last_name")};
}

// Does not check which of the optional members go together; a button with text alone is accepted.
types::InlineKeyboardButton read_button(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.text = fields.string("text"),
          .callback_data = fields.optional_string("callback_data"),
          .url = fields.optional_string("url"),
          .pay = fields.optional_boolean("pay")};
}

// Walks the rows and their buttons with both indexes in the path, so a bad label is reported as,
// for instance, "reply_markup.inline_keyboard[1][0].text". Empty rows are kept, so positions match
// the JSON.
types::InlineKeyboardMarkup read_markup(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  const std::string rows_path = fields.path_of("inline_keyboard");
  const json::array& rows = as_array(fields.require("inline_keyboard"), rows_path);
  types::InlineKeyboardMarkup markup;
  markup.inline_keyboard.reserve(rows.size());
  for (std::size_t row_index = 0; row_index < rows.size(); ++row_index) {
    const std::string row_path = fmt::format("{}[{}]", rows_path, row_index);
    const json::array& row = as_array(rows[row_index], row_path);
    // The reference stays valid through the inner loop, as no further row is added before that
    // ends.
    auto& buttons = markup.inline_keyboard.emplace_back();
    buttons.reserve(row.size());
    for (std::size_t column = 0; column < row.size(); ++column) {
      buttons.push_back(read_button(row[column], fmt::format("{}[{}]", row_path, column)));
    }
  }
  return markup;
}

// All six parts must be present as strings; an empty one is accepted.
types::ShippingAddress read_shipping_address(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.country_code = fields.string("country_code"),
          .state = fields.string("state"),
          .city = fields.string("city"),
          .street_line1 = fields.string("street_line1"),
          .street_line2 = fields.string("street_line2"),
          .post_code = fields.string("post_code")};
}

// Every member is optional, so an empty object gives an OrderInfo with nothing set, which differs
// from having no order_info at all.
types::OrderInfo read_order_info(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.name = fields.optional_string("name"),
          .phone_number = fields.optional_string("phone_number"),
          .email = fields.optional_string("email"),
          .shipping_address = fields.optional_object("shipping_address", read_shipping_address)};
}

// The amount has to be an integer; as_int64() refuses a fraction rather than rounding it.
types::Invoice read_invoice(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.title = fields.string("title"),
          .description = fields.string("description"),
          .start_parameter = fields.string("start_parameter"),
          .currency = fields.string("currency"),
          .total_amount = fields.int64("total_amount")};
}

// The currency, amount, payload and Telegram's charge id are indispensable: without one of them
// the payment, and with it the whole message, fails to parse.
types::SuccessfulPayment read_successful_payment(const json::value& value,
                                                 const std::string& path) {
  const Fields fields(value, path);
  return {.currency = fields.string("currency"),
          .total_amount = fields.int64("total_amount"),
          .invoice_payload = fields.string("invoice_payload"),
          .subscription_expiration_date = fields.optional_int64("subscription_expiration_date"),
          .is_recurring = fields.optional_boolean("is_recurring"),
          .is_first_recurring = fields.optional_boolean("is_first_recurring"),
          .shipping_option_id = fields.optional_string("shipping_option_id"),
          .order_info = fields.optional_object("order_info", read_order_info),
          .telegram_payment_charge_id = fields.string("telegram_payment_charge_id"),
          // Telegram documents it as always present, but a Stars payment has no provider and the
          // bot never reads it: refusing a payment for its absence would lose money already paid.
          .provider_payment_charge_id =
              fields.optional_string("provider_payment_charge_id").value_or("")};
}

// Here a missing provider charge id stays distinguishable from an empty one, unlike in
// read_successful_payment().
types::RefundedPayment read_refunded_payment(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.currency = fields.string("currency"),
          .total_amount = fields.int64("total_amount"),
          .invoice_payload = fields.string("invoice_payload"),
          .telegram_payment_charge_id = fields.string("telegram_payment_charge_id"),
          .provider_payment_charge_id = fields.optional_string("provider_payment_charge_id")};
}

// Needs only message_id, date and chat. Fields that are not asked for are ignored, so additions to
// the Bot API do no harm, but a malformed known part, such as an invoice without a title, fails
// the whole message.
types::Message read_message(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  types::Message message;
  message.message_id = fields.int64("message_id");
  message.date = fields.int64("date");
  message.chat = fields.object("chat", read_chat);
  message.from_user = fields.optional_object("from", read_user);
  message.text = fields.optional_string("text");
  message.successful_payment =
      fields.optional_object("successful_payment", read_successful_payment);
  message.refunded_payment = fields.optional_object("refunded_payment", read_refunded_payment);
  message.invoice = fields.optional_object("invoice", read_invoice);
  message.reply_markup = fields.optional_object("reply_markup", read_markup);
  return message;
}

// A message the bot can no longer access comes with just its chat, message_id and a date of 0.
// read_message() requires no more than these, so such a query still parses.
types::CallbackQuery read_callback_query(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  types::CallbackQuery query;
  query.id = fields.string("id");
  query.from_user = fields.object("from", read_user);
  query.message = fields.optional_object("message", read_message);
  query.inline_message_id = fields.optional_string("inline_message_id");
  query.chat_instance = fields.string("chat_instance");
  query.data = fields.optional_string("data");
  return query;
}

// The id is what the answer to the query must carry, so it is required along with the payer,
// currency, amount and payload.
types::PreCheckoutQuery read_pre_checkout_query(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  types::PreCheckoutQuery query;
  query.id = fields.string("id");
  query.from_user = fields.object("from", read_user);
  query.currency = fields.string("currency");
  query.total_amount = fields.int64("total_amount");
  query.invoice_payload = fields.string("invoice_payload");
  query.shipping_option_id = fields.optional_string("shipping_option_id");
  query.order_info = fields.optional_object("order_info", read_order_info);
  return query;
}

// Only these three kinds of content are read. An update of another kind is no error: it comes out
// with its update_id and all three members empty.
types::Update read_update(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  types::Update update;
  update.update_id = fields.int64("update_id");
  update.message = fields.optional_object("message", read_message);
  update.callback_query = fields.optional_object("callback_query", read_callback_query);
  update.pre_checkout_query = fields.optional_object("pre_checkout_query", read_pre_checkout_query);
  return update;
}

// One element that is not a string fails the whole list, with its index in the path, as in
// "webhook_info.allowed_updates[2]".
std::vector<std::string> read_strings(const json::value& value, const std::string& path) {
  const json::array& array = as_array(value, path);
  std::vector<std::string> strings;
  strings.reserve(array.size());
  for (std::size_t index = 0; index < array.size(); ++index) {
    strings.push_back(as_string(array[index], fmt::format("{}[{}]", path, index)));
  }
  return strings;
}

types::WebhookInfo read_webhook_info(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {
      .url = fields.string("url"),
      .has_custom_certificate = fields.optional_boolean("has_custom_certificate").value_or(false),
      .pending_update_count = fields.int64("pending_update_count"),
      .ip_address = fields.optional_string("ip_address"),
      .last_error_date = fields.optional_int64("last_error_date"),
      .last_error_message = fields.optional_string("last_error_message"),
      .last_synchronization_error_date = fields.optional_int64("last_synchronization_error_date"),
      .max_connections = fields.optional_int64("max_connections"),
      .allowed_updates = fields.optional_object("allowed_updates", read_strings)};
}

types::BotCommand read_bot_command(const json::value& value, const std::string& path) {
  const Fields fields(value, path);
  return {.command = fields.string("command"), .description = fields.string("description")};
}

// Keeps the order and any duplicates; an empty vector becomes an empty array, not null.
json::array to_json_array(const std::vector<std::string>& values) {
  json::array array;
  array.reserve(values.size());
  for (const auto& value : values) array.emplace_back(value);
  return array;
}

}  // namespace

// In these public functions the literal is the root of the path in errors, so a bad chat id is
// reported as "message.chat.id" here when the message is parsed by itself, and as
// "update.message.chat.id" inside an update.
types::Update parse_update(const json::value& json) { return read_update(json, "update"); }
types::Message parse_message(const json::value& json) { return read_message(json, "message"); }
types::User parse_user(const json::value& json) { return read_user(json, "user"); }
types::Chat parse_chat(const json::value& json) { return read_chat(json, "chat"); }
types::CallbackQuery parse_callback_query(const json::value& json) {
  return read_callback_query(json, "callback_query");
}
types::PreCheckoutQuery parse_pre_checkout_query(const json::value& json) {
  return read_pre_checkout_query(json, "pre_checkout_query");
}
types::SuccessfulPayment parse_successful_payment(const json::value& json) {
  return read_successful_payment(json, "successful_payment");
}
types::Invoice parse_invoice(const json::value& json) { return read_invoice(json, "invoice"); }
types::OrderInfo parse_order_info(const json::value& json) {
  return read_order_info(json, "order_info");
}
types::ShippingAddress parse_shipping_address(const json::value& json) {
  return read_shipping_address(json, "shipping_address");
}
// The root is named after the field that holds the markup in a message, not after the type.
types::InlineKeyboardMarkup parse_inline_keyboard_markup(const json::value& json) {
  return read_markup(json, "reply_markup");
}
types::InlineKeyboardButton parse_inline_keyboard_button(const json::value& json) {
  return read_button(json, "button");
}
types::WebhookInfo parse_webhook_info(const json::value& json) {
  return read_webhook_info(json, "webhook_info");
}

// The root is an array, so there is no Fields for it and the index is added by hand:
// "commands[2].description". One bad entry fails the whole list.
std::vector<types::BotCommand> parse_bot_commands(const json::value& json) {
  const json::array& array = as_array(json, "commands");
  std::vector<types::BotCommand> commands;
  commands.reserve(array.size());
  for (std::size_t index = 0; index < array.size(); ++index) {
    commands.push_back(read_bot_command(array[index], fmt::format("commands[{}]", index)));
  }
  return commands;
}

// Finds the id without looking at the rest, so an update that parse_update() refuses can still be
// identified: {"update_id": 7, "message": 5} gives 7. A missing, null, fractional or negative id
// gives nothing, as does a root that is not an object; no ParseError gets out.
std::optional<std::int64_t> peek_update_id(const json::value& json) {
  const json::object* object = json.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* id = object->if_contains("update_id");
  if (id == nullptr) return std::nullopt;
  std::int64_t update_id = 0;
  // Reuses the range and type checks of as_int64() and turns its exception into an empty result.
  try {
    update_id = as_int64(*id, "update.update_id");
  } catch (const ParseError&) {
    return std::nullopt;
  }
  if (!usable_update_id(update_id)) return std::nullopt;
  return update_id;
}

// The maximum is excluded because the offset that confirms an update is its id plus 1, which would
// overflow.
bool usable_update_id(std::int64_t update_id) noexcept {
  return update_id >= 0 && update_id < std::numeric_limits<std::int64_t>::max();
}

// Unset members are left out and not written as null. A `pay` that is set to false is still
// written.
json::object to_json(const types::InlineKeyboardButton& button) {
  json::object object{{"text", button.text}};
  if (button.callback_data) object["callback_data"] = *button.callback_data;
  if (button.url) object["url"] = *button.url;
  if (button.pay) object["pay"] = *button.pay;
  return object;
}

// Keeps the arrangement in rows, empty ones included. A markup without rows still writes the key,
// with an empty array.
json::object to_json(const types::InlineKeyboardMarkup& markup) {
  json::array rows;
  rows.reserve(markup.inline_keyboard.size());
  for (const auto& row : markup.inline_keyboard) {
    json::array buttons;
    buttons.reserve(row.size());
    for (const auto& button : row) buttons.emplace_back(to_json(button));
    // Moved, so that a finished row is not copied into the outer array.
    rows.emplace_back(std::move(buttons));
  }
  return {{"inline_keyboard", std::move(rows)}};
}

// One element of the `prices` array of an invoice.
json::object to_json(const types::LabeledPrice& price) {
  return {{"label", price.label}, {"amount", price.amount}};
}

json::object to_json(const SendMessageParams& params) {
  json::object object{{"chat_id", params.chat_id}, {"text", params.text}};
  if (params.reply_markup) object["reply_markup"] = to_json(*params.reply_markup);
  return object;
}

// Without a reply_markup the key is missing, and Telegram then removes the inline keyboard the
// message had. To keep it, the caller has to pass the markup again.
json::object to_json(const EditMessageTextParams& params) {
  json::object object{
      {"chat_id", params.chat_id}, {"message_id", params.message_id}, {"text", params.text}};
  if (params.reply_markup) object["reply_markup"] = to_json(*params.reply_markup);
  return object;
}

json::object to_json(const DeleteMessageParams& params) {
  return {{"chat_id", params.chat_id}, {"message_id", params.message_id}};
}

// provider_token is written whatever it holds, unlike the optional markup. The prices keep their
// order.
json::object to_json(const SendInvoiceParams& params) {
  json::array prices;
  prices.reserve(params.prices.size());
  for (const auto& price : params.prices) prices.emplace_back(to_json(price));
  json::object object{{"chat_id", params.chat_id},
                      {"title", params.title},
                      {"description", params.description},
                      {"payload", params.payload},
                      {"provider_token", params.provider_token},
                      {"currency", params.currency},
                      {"prices", std::move(prices)}};
  if (params.reply_markup) object["reply_markup"] = to_json(*params.reply_markup);
  return object;
}

// error_message is written whenever it is set, whatever `ok` says; keeping the two consistent is
// up to the caller.
json::object to_json(const AnswerPreCheckoutQueryParams& params) {
  json::object object{{"pre_checkout_query_id", params.pre_checkout_query_id}, {"ok", params.ok}};
  if (params.error_message) object["error_message"] = *params.error_message;
  return object;
}

// Without a text the answer still ends the progress display on the button and shows no notice.
json::object to_json(const AnswerCallbackQueryParams& params) {
  json::object object{{"callback_query_id", params.callback_query_id}};
  if (params.text) object["text"] = *params.text;
  return object;
}

// The timeout sent here is the one get_updates() adds to its own deadline. No offset, as before
// any update was handled, leaves the key out. The same difference matters for allowed_updates:
// left out, Telegram keeps the earlier choice, while an empty list is sent as an empty array.
json::object to_json(const GetUpdatesParams& params) {
  json::object object{{"timeout", params.timeout}};
  if (params.offset) object["offset"] = *params.offset;
  if (params.limit) object["limit"] = *params.limit;
  if (params.allowed_updates) object["allowed_updates"] = to_json_array(*params.allowed_updates);
  return object;
}

// Everything but the URL is optional. The flag for dropping updates is written whenever it is set,
// even to false.
json::object to_json(const SetWebhookParams& params) {
  json::object object{{"url", params.url}};
  if (params.secret_token) object["secret_token"] = *params.secret_token;
  if (params.allowed_updates) object["allowed_updates"] = to_json_array(*params.allowed_updates);
  if (params.max_connections) object["max_connections"] = *params.max_connections;
  if (params.drop_pending_updates) object["drop_pending_updates"] = *params.drop_pending_updates;
  return object;
}

// With nothing set this is an empty object, which call() sends as "{}".
json::object to_json(const DeleteWebhookParams& params) {
  json::object object;
  if (params.drop_pending_updates) object["drop_pending_updates"] = *params.drop_pending_updates;
  return object;
}

// The list is sent whole and in order, and takes the place of the one Telegram had; an empty
// vector sends an empty array.
json::object to_json(const SetMyCommandsParams& params) {
  json::array commands;
  commands.reserve(params.commands.size());
  for (const auto& command : params.commands) {
    // The type is named because emplace_back() cannot deduce it from a braced list.
    commands.emplace_back(
        json::object{{"command", command.command}, {"description", command.description}});
  }
  return json::object{{"commands", std::move(commands)}};
}

}  // namespace framework::transport
