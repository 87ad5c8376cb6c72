#pragma once

// Telegram objects as plain values. Fields Telegram may leave out are std::optional. Events the
// dispatcher delivers carry a non-owning pointer to the Bot they came from, so that their methods
// (answer, delete_, ...) can call it; the dispatcher's Bot outlives every update it handles.
//
// With GCC 12, build the parameter structs in named variables before awaiting:
//   AnswerParams with_keyboard{.reply_markup = markup};
//   co_await message.answer(text, std::move(with_keyboard));
// A braced temporary inside a co_await expression is destroyed twice by that compiler
// (scripts/check-co-await-temporaries.py finds them).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace framework {

class Bot;

namespace types {

struct User {
  std::int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> username;
  std::optional<std::string> language_code;

  friend bool operator==(const User&, const User&) = default;
};

struct Chat {
  std::int64_t id = 0;
  std::string type = "private";
  std::optional<std::string> title;
  std::optional<std::string> username;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;

  friend bool operator==(const Chat&, const Chat&) = default;
};

// A button of an inline keyboard: a text and exactly one action.
struct InlineKeyboardButton {
  std::string text;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
  std::optional<bool> pay;

  friend bool operator==(const InlineKeyboardButton&, const InlineKeyboardButton&) = default;
};

struct InlineKeyboardMarkup {
  std::vector<std::vector<InlineKeyboardButton>> inline_keyboard;

  friend bool operator==(const InlineKeyboardMarkup&, const InlineKeyboardMarkup&) = default;
};

struct LabeledPrice {
  std::string label;
  std::int64_t amount = 0;  // in the smallest units of the currency: whole Stars for XTR

  friend bool operator==(const LabeledPrice&, const LabeledPrice&) = default;
};

struct ShippingAddress {
  std::string country_code;
  std::string state;
  std::string city;
  std::string street_line1;
  std::string street_line2;
  std::string post_code;

  friend bool operator==(const ShippingAddress&, const ShippingAddress&) = default;
};

struct OrderInfo {
  std::optional<std::string> name;
  std::optional<std::string> phone_number;
  std::optional<std::string> email;
  std::optional<ShippingAddress> shipping_address;

  friend bool operator==(const OrderInfo&, const OrderInfo&) = default;
};

struct Invoice {
  std::string title;
  std::string description;
  std::string start_parameter;
  std::string currency;
  std::int64_t total_amount = 0;

  friend bool operator==(const Invoice&, const Invoice&) = default;
};

struct SuccessfulPayment {
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::optional<std::int64_t> subscription_expiration_date;
  std::optional<bool> is_recurring;
  std::optional<bool> is_first_recurring;
  std::optional<std::string> shipping_option_id;
  std::optional<OrderInfo> order_info;
  std::string telegram_payment_charge_id;
  std::string provider_payment_charge_id;

  friend bool operator==(const SuccessfulPayment&, const SuccessfulPayment&) = default;
};

// A payment given back to the user (by the bot's refundStarPayment, or by Telegram).
struct RefundedPayment {
  std::string currency;  // "XTR"
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::string telegram_payment_charge_id;
  std::optional<std::string> provider_payment_charge_id;

  friend bool operator==(const RefundedPayment&, const RefundedPayment&) = default;
};

struct AnswerParams {
  std::optional<InlineKeyboardMarkup> reply_markup;
};

struct EditTextParams {
  std::optional<InlineKeyboardMarkup> reply_markup;
};

struct AnswerInvoiceParams {
  std::string title;
  std::string description;
  std::vector<LabeledPrice> prices;
  std::string provider_token;
  std::string payload;
  std::string currency;
  std::optional<InlineKeyboardMarkup> reply_markup;
};

struct Message {
  std::int64_t message_id = 0;
  std::int64_t date = 0;
  Chat chat;
  std::optional<User> from_user;
  std::optional<std::string> text;
  std::optional<SuccessfulPayment> successful_payment;
  std::optional<RefundedPayment> refunded_payment;
  std::optional<Invoice> invoice;
  std::optional<InlineKeyboardMarkup> reply_markup;

  Bot* bot = nullptr;  // set by the dispatcher; not part of the Telegram object

  // Deletes this message.
  boost::asio::awaitable<void> delete_() const;
  // Sends a new text message into this message's chat.
  boost::asio::awaitable<Message> answer(std::string text, AnswerParams params = {}) const;
  // Sends an invoice into this message's chat (also when this message was deleted before).
  boost::asio::awaitable<Message> answer_invoice(AnswerInvoiceParams params) const;
  // Replaces the text (and keyboard) of this message.
  boost::asio::awaitable<Message> edit_text(std::string text, EditTextParams params = {}) const;

  // The id of the user who sent it: `from`, or for a message without one the chat's id (in a
  // private chat the chat is the user). In a group the two differ: a forwarded invoice can be
  // paid there by any member, and the payment message is sent by the payer.
  [[nodiscard]] std::int64_t sender_id() const { return from_user ? from_user->id : chat.id; }

  friend bool operator==(const Message& a, const Message& b) {
    return a.message_id == b.message_id && a.date == b.date && a.chat == b.chat &&
           a.from_user == b.from_user && a.text == b.text &&
           a.successful_payment == b.successful_payment &&
           a.refunded_payment == b.refunded_payment && a.invoice == b.invoice &&
           a.reply_markup == b.reply_markup;
  }
};

struct CallbackQuery {
  std::string id;
  User from_user;
  std::optional<Message> message;
  std::optional<std::string> inline_message_id;
  std::string chat_instance;
  std::optional<std::string> data;

  Bot* bot = nullptr;
};

struct AnswerPreCheckoutParams {
  bool ok = false;
  std::optional<std::string> error_message;
};

struct PreCheckoutQuery {
  std::string id;
  User from_user;
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::optional<std::string> shipping_option_id;
  std::optional<OrderInfo> order_info;

  Bot* bot = nullptr;

  // Confirms (ok = true) or refuses the checkout.
  boost::asio::awaitable<void> answer(AnswerPreCheckoutParams params) const;
};

// Where Telegram delivers the bot's updates, as getWebhookInfo tells it. An empty url: no
// webhook is set, and the updates wait for getUpdates.
struct WebhookInfo {
  std::string url;
  bool has_custom_certificate = false;
  std::int64_t pending_update_count = 0;
  std::optional<std::string> ip_address;
  // The most recent failed delivery: when (Unix time) and what went wrong.
  std::optional<std::int64_t> last_error_date;
  std::optional<std::string> last_error_message;
  std::optional<std::int64_t> last_synchronization_error_date;
  std::optional<std::int64_t> max_connections;
  // Absent: every update type but a few Telegram sends only when asked for.
  std::optional<std::vector<std::string>> allowed_updates;

  friend bool operator==(const WebhookInfo&, const WebhookInfo&) = default;
};

// One entry of the bot's command menu (getMyCommands, setMyCommands): the command without its
// slash, 1 to 32 of a-z 0-9 _, and a description of 1 to 256 characters.
struct BotCommand {
  std::string command;
  std::string description;

  friend bool operator==(const BotCommand&, const BotCommand&) = default;
};

struct Update {
  std::int64_t update_id = 0;
  std::optional<Message> message;
  std::optional<CallbackQuery> callback_query;
  std::optional<PreCheckoutQuery> pre_checkout_query;

  // Points every event of the update at `bot`.
  void bind(Bot& bot);

  // The chat the update belongs to: updates of one chat must be handled in order. A pressed
  // button's chat is the chat of its message, or the presser's own when the message is gone
  // (an inline message); a pre-checkout query has none.
  [[nodiscard]] std::optional<std::int64_t> chat_id() const;
};

}  // namespace types

using types::InlineKeyboardButton;
using types::InlineKeyboardMarkup;
using types::LabeledPrice;
using types::PreCheckoutQuery;

}  // namespace framework
