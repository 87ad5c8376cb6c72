#pragma once

// What the emulator stores about its world, as plain values that tests read: the users, the
// messages of each private chat, the requests the bot made and the outcome of a payment.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

namespace emulator {

// A Telegram user who talks to the bot. Their private chat has the same id.
struct User {
  std::int64_t id = 0;
  std::string first_name;
  std::optional<std::string> username;
  std::optional<std::string> language_code;

  friend bool operator==(const User&, const User&) = default;
};

// One button of an inline keyboard. `kind` names its action as Telegram spells the field
// ("callback_data", "url", "pay", "web_app", ...); the fields the bot uses are kept as values.
struct InlineButton {
  std::string text;
  std::string kind;
  std::optional<std::string> callback_data;
  std::optional<std::string> url;
  bool pay = false;

  friend bool operator==(const InlineButton&, const InlineButton&) = default;
};

using InlineKeyboard = std::vector<std::vector<InlineButton>>;

struct Price {
  std::string label;
  std::int64_t amount = 0;

  friend bool operator==(const Price&, const Price&) = default;
};

struct Invoice {
  std::string title;
  std::string description;
  std::string payload;
  std::string currency;
  std::int64_t total_amount = 0;
  std::vector<Price> prices;

  friend bool operator==(const Invoice&, const Invoice&) = default;
};

struct SuccessfulPayment {
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::string telegram_payment_charge_id;
  std::string provider_payment_charge_id;

  friend bool operator==(const SuccessfulPayment&, const SuccessfulPayment&) = default;
};

// The service message of a refund: the Stars of a payment went back to the user.
struct RefundedPayment {
  std::string currency;
  std::int64_t total_amount = 0;
  std::string invoice_payload;
  std::string telegram_payment_charge_id;

  friend bool operator==(const RefundedPayment&, const RefundedPayment&) = default;
};

// Whether the bot hears of a payment. Telegram keeps an update only for 24 hours, so a bot
// that was down that long never gets the successful_payment, though the Stars are its own
// and getStarTransactions lists them.
enum class PaymentUpdate { delivered, dropped };

enum class Sender { bot, user };

// A message of a private chat, as the chat shows it now (edits applied).
struct Message {
  std::int64_t message_id = 0;
  std::int64_t chat_id = 0;
  Sender sender = Sender::user;
  std::int64_t from_id = 0;
  std::int64_t date = 0;                  // Unix time of sending
  std::optional<std::int64_t> edit_date;  // set once the bot edited it
  std::optional<std::string> text;        // as displayed: HTML markup removed
  std::optional<std::string> sent_text;   // as the bot sent it, markup included
  std::optional<std::string> parse_mode;
  std::optional<Invoice> invoice;
  std::optional<InlineKeyboard> keyboard;
  // The reply_markup the bot sent, as JSON text: an inline keyboard in Telegram's normalised
  // form, or any other keyboard as sent.
  std::optional<std::string> reply_markup;
  bool has_photo = false;
  std::optional<SuccessfulPayment> successful_payment;
  std::optional<RefundedPayment> refunded_payment;
  bool paid = false;  // an invoice the user has paid: Telegram shows its pay button as paid
  bool deleted = false;

  // The button with this callback data, if the message's keyboard has one.
  [[nodiscard]] const InlineButton* find_callback_button(const std::string& data) const;
};

// A call of the Bot API as the emulator received it, and how it was answered.
struct RecordedRequest {
  std::string method;  // canonical spelling ("sendMessage") for known methods, else as sent
  boost::json::object params;
  std::string via;                // the caller's name, for a call made through /via/NAME/
  bool answered = false;          // false while a long poll, a hold or the round trip lasts
  bool dropped = false;           // the connection was closed without an answer
  std::optional<int> error_code;  // set when the answer was an error
  std::optional<std::string> description;
};

// How often getUpdates handed updates out. Telegram sends an update again with every getUpdates
// until an offset confirms it, so deliveries / updates tells how many fetches an update cost.
struct DeliveryStats {
  std::size_t updates = 0;     // distinct updates handed out at least once
  std::size_t deliveries = 0;  // hand-outs, counting each update of each answer
};

// What the bot answered to a callback query.
struct CallbackAnswer {
  std::optional<std::string> text;
  bool show_alert = false;
  std::optional<std::string> url;
};

// The outcome of Emulator::pay_invoice.
struct PaymentResult {
  std::string pre_checkout_query_id;
  bool answered = false;  // the bot called answerPreCheckoutQuery in time
  bool ok = false;        // ... with ok=true, so the payment went through
  std::chrono::milliseconds answer_latency{0};
  std::string error;  // the bot's error_message, or why nothing was paid
  std::optional<std::int64_t> payment_message_id;  // the successful_payment message
  std::optional<std::string> telegram_payment_charge_id;
};

}  // namespace emulator
