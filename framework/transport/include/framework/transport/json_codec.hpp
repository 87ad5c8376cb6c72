#pragma once

// Conversion between the Bot API's JSON and the framework's types. Parsing ignores fields it does
// not know (Telegram adds new ones all the time) and throws ParseError, naming the field by its
// path ("message.chat.id"), when a field the framework relies on is missing or has the wrong type.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/bot.hpp"
#include "framework/errors.hpp"
#include "framework/types.hpp"

namespace framework::transport {

class ParseError : public Error {
public:
  using Error::Error;
};

types::Update parse_update(const boost::json::value& json);
types::Message parse_message(const boost::json::value& json);
types::User parse_user(const boost::json::value& json);
types::Chat parse_chat(const boost::json::value& json);
types::CallbackQuery parse_callback_query(const boost::json::value& json);
types::PreCheckoutQuery parse_pre_checkout_query(const boost::json::value& json);
types::SuccessfulPayment parse_successful_payment(const boost::json::value& json);
types::Invoice parse_invoice(const boost::json::value& json);
types::OrderInfo parse_order_info(const boost::json::value& json);
types::ShippingAddress parse_shipping_address(const boost::json::value& json);
types::InlineKeyboardMarkup parse_inline_keyboard_markup(const boost::json::value& json);
types::InlineKeyboardButton parse_inline_keyboard_button(const boost::json::value& json);
types::WebhookInfo parse_webhook_info(const boost::json::value& json);
// getMyCommands' result: a list of BotCommand.
std::vector<types::BotCommand> parse_bot_commands(const boost::json::value& json);

// The update_id of a raw update, if it has a usable one, so that an update the parser refuses can
// still be reported and stepped over.
std::optional<std::int64_t> peek_update_id(const boost::json::value& json);
// Telegram's update ids are positive and the offset of the next getUpdates is one past the last:
// a negative id (an offset counted from the end) or the largest int64 (no id after it) would
// make that offset something else.
bool usable_update_id(std::int64_t update_id) noexcept;

// The parameters of getUpdates. `timeout` is the long-poll time in seconds (0: answer at once).
struct GetUpdatesParams {
  std::optional<std::int64_t> offset;
  std::optional<int> limit;
  int timeout = 0;
  std::optional<std::vector<std::string>> allowed_updates;

  friend bool operator==(const GetUpdatesParams&, const GetUpdatesParams&) = default;
};

struct SetWebhookParams {
  std::string url;
  std::optional<std::string> secret_token;
  std::optional<std::vector<std::string>> allowed_updates;
  std::optional<int> max_connections;  // 1 to 100; Telegram's default is 40
  std::optional<bool> drop_pending_updates;

  friend bool operator==(const SetWebhookParams&, const SetWebhookParams&) = default;
};

struct DeleteWebhookParams {
  std::optional<bool> drop_pending_updates;

  friend bool operator==(const DeleteWebhookParams&, const DeleteWebhookParams&) = default;
};

// The default command menu (no scope, every language): the whole list, replacing the previous one.
struct SetMyCommandsParams {
  std::vector<types::BotCommand> commands;

  friend bool operator==(const SetMyCommandsParams&, const SetMyCommandsParams&) = default;
};

// Request bodies. Absent optionals are left out; markup and prices are nested JSON.
boost::json::object to_json(const types::InlineKeyboardButton& button);
boost::json::object to_json(const types::InlineKeyboardMarkup& markup);
boost::json::object to_json(const types::LabeledPrice& price);
boost::json::object to_json(const SendMessageParams& params);
boost::json::object to_json(const EditMessageTextParams& params);
boost::json::object to_json(const DeleteMessageParams& params);
boost::json::object to_json(const SendInvoiceParams& params);
boost::json::object to_json(const AnswerPreCheckoutQueryParams& params);
boost::json::object to_json(const AnswerCallbackQueryParams& params);
boost::json::object to_json(const GetUpdatesParams& params);
boost::json::object to_json(const SetWebhookParams& params);
boost::json::object to_json(const DeleteWebhookParams& params);
boost::json::object to_json(const SetMyCommandsParams& params);

}  // namespace framework::transport
