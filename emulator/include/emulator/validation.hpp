#pragma once

// The emulator's checks of what the bot sends, as plain functions: Telegram's limits and its
// error texts in one place, usable without a server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "emulator/params.hpp"
#include "emulator/types.hpp"

namespace emulator {

// Telegram's refusal of a call: its error_code and description, and for 429 the advised wait.
struct ApiError {
  int error_code = 400;
  std::string description;
  std::optional<int> retry_after;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

class ApiException : public std::runtime_error {
public:
  explicit ApiException(ApiError error)
      : std::runtime_error(error.description), error_(std::move(error)) {}
  ApiException(int error_code, std::string description)
      : ApiException(ApiError{error_code, std::move(description), std::nullopt}) {}

  [[nodiscard]] const ApiError& error() const noexcept { return error_; }

private:
  ApiError error_;
};

// Telegram's descriptions. Those marked "inferred" were not seen in a real answer; they follow
// the Bot API server's wording as closely as is known.
namespace texts {
inline constexpr std::string_view kInvalidToken = "Unauthorized: invalid token specified";
inline constexpr std::string_view kMethodNotFound = "Not Found: method not found";
inline constexpr std::string_view kNotFound = "Not Found";
inline constexpr std::string_view kChatNotFound = "Bad Request: chat not found";
inline constexpr std::string_view kChatIdEmpty = "Bad Request: chat_id is empty";
inline constexpr std::string_view kMessageIdMissing =
    "Bad Request: message identifier is not specified";  // inferred
inline constexpr std::string_view kTextEmpty = "Bad Request: message text is empty";
inline constexpr std::string_view kTextTooLong = "Bad Request: message is too long";
inline constexpr std::string_view kNotUtf8 = "Bad Request: strings must be encoded in UTF-8";
inline constexpr std::string_view kMessageToEditNotFound = "Bad Request: message to edit not found";
inline constexpr std::string_view kNoTextToEdit =
    "Bad Request: there is no text in the message to edit";
inline constexpr std::string_view kMessageCantBeEdited = "Bad Request: message can't be edited";
inline constexpr std::string_view kMessageNotModified =
    "Bad Request: message is not modified: specified new message content and reply markup are "
    "exactly the same as a current content and reply markup of the message";
inline constexpr std::string_view kMessageToDeleteNotFound =
    "Bad Request: message to delete not found";
inline constexpr std::string_view kReplyMarkupUnparsable =
    "Bad Request: can't parse reply keyboard markup JSON object";
inline constexpr std::string_view kButtonDataInvalid = "Bad Request: BUTTON_DATA_INVALID";
inline constexpr std::string_view kButtonUrlInvalid = "Bad Request: BUTTON_URL_INVALID";
inline constexpr std::string_view kTextButtonsUnallowed =
    "Bad Request: can't parse inline keyboard button: Text buttons are unallowed in the inline "
    "keyboard";
inline constexpr std::string_view kButtonNotObject =
    "Bad Request: can't parse inline keyboard button: InlineKeyboardButton must be an Object";
inline constexpr std::string_view kButtonTextNotString =
    "Bad Request: can't parse inline keyboard button: Field \"text\" must be of type String";
inline constexpr std::string_view kKeyboardNotArray =
    "Bad Request: field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array";
inline constexpr std::string_view kKeyboardRowNotArray =
    "Bad Request: field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array of "
    "Arrays";
inline constexpr std::string_view kButtonPayInvalid =
    "Bad Request: BUTTON_PAY_INVALID";  // inferred
inline constexpr std::string_view kPricesUnparsable = "Bad Request: can't parse prices JSON object";
inline constexpr std::string_view kNoPrice = "Bad Request: there must be at least one price";
inline constexpr std::string_view kTotalNotPositive =
    "Bad Request: total price must be positive";  // inferred
inline constexpr std::string_view kTotalAmountInvalid =
    "Bad Request: CURRENCY_TOTAL_AMOUNT_INVALID";
inline constexpr std::string_view kStarsInvoiceInvalid = "Bad Request: STARS_INVOICE_INVALID";
inline constexpr std::string_view kProviderInvalid = "Bad Request: PAYMENT_PROVIDER_INVALID";
inline constexpr std::string_view kTitleInvalid = "Bad Request: INVOICE_TITLE_INVALID";  // inferred
inline constexpr std::string_view kDescriptionInvalid =
    "Bad Request: INVOICE_DESCRIPTION_INVALID";  // inferred
inline constexpr std::string_view kPayloadInvalid = "Bad Request: INVOICE_PAYLOAD_INVALID";
inline constexpr std::string_view kQueryTooOld =
    "Bad Request: query is too old and response timeout expired or query ID is invalid";
inline constexpr std::string_view kCallbackAnswerTooLong =
    "Bad Request: MESSAGE_TOO_LONG";  // inferred
inline constexpr std::string_view kPollConflict =
    "Conflict: terminated by other getUpdates request; make sure that only one bot instance is "
    "running";
inline constexpr std::string_view kWebhookActive =
    "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to delete "
    "the webhook first";
inline constexpr std::string_view kWebhookUrlInvalid = "Bad Request: invalid webhook URL specified";
inline constexpr std::string_view kWebhookHttpsOnly =
    "Bad Request: bad webhook: the emulator delivers to http:// URLs only";
inline constexpr std::string_view kSecretTokenInvalid =
    "Bad Request: secret token contains unallowed characters";  // inferred
inline constexpr std::string_view kUserIdInvalid = "Bad Request: USER_ID_INVALID";
inline constexpr std::string_view kInvalidUserId =
    "Bad Request: invalid user_id specified";  // inferred
inline constexpr std::string_view kChargeIdEmpty = "Bad Request: CHARGE_ID_EMPTY";
inline constexpr std::string_view kChargeNotFound = "Bad Request: CHARGE_NOT_FOUND";  // inferred
inline constexpr std::string_view kChargeAlreadyRefunded = "Bad Request: CHARGE_ALREADY_REFUNDED";
inline constexpr std::string_view kCommandsMissing =
    "Bad Request: parameter \"commands\" is required";  // inferred
inline constexpr std::string_view kCommandsUnparsable =
    "Bad Request: can't parse commands JSON object";  // inferred
inline constexpr std::string_view kBotCommandInvalid = "Bad Request: BOT_COMMAND_INVALID";
inline constexpr std::string_view kCommandDescriptionInvalid =
    "Bad Request: BOT_COMMAND_DESCRIPTION_INVALID";                                     // inferred
inline constexpr std::string_view kTooManyCommands = "Bad Request: too many commands";  // inferred
inline constexpr std::string_view kCommandScopeNotEmulated =
    "Bad Request: the emulator keeps the default command menu only (no scope, no language_code)";
}  // namespace texts

// Telegram's limits.
inline constexpr std::size_t kMaxMessageLength = 4096;      // UTF-16 code units
inline constexpr std::size_t kMaxInvoiceTitle = 32;         // UTF-16 code units
inline constexpr std::size_t kMaxInvoiceDescription = 255;  // UTF-16 code units
inline constexpr std::size_t kMaxInvoicePayload = 128;      // bytes
inline constexpr std::int64_t kMaxStarsInvoice = 10000;     // the largest price of one XTR invoice
inline constexpr std::size_t kMaxCallbackData = 64;         // bytes
inline constexpr std::size_t kMaxCallbackAnswer = 200;      // UTF-16 code units
inline constexpr std::size_t kMaxSecretToken = 256;
inline constexpr std::size_t kMaxBotCommand = 32;           // of a-z 0-9 _
inline constexpr std::size_t kMaxCommandDescription = 256;  // UTF-16 code units

// Throws ApiException(400, description).
[[noreturn]] void fail(std::string_view description);

bool is_valid_utf8(std::string_view text);

// A command of the bot's menu as setMyCommands takes it: 1 to 32 of a-z 0-9 _, no slash.
bool valid_bot_command(std::string_view command);
// Its description: 1 to 256 characters once trimmed.
bool valid_command_description(std::string_view description);

// Length in UTF-16 code units, the unit of Telegram's text limits: a code point above U+FFFF
// counts twice. Bytes that are not valid UTF-8 count once each.
std::size_t utf16_length(std::string_view utf8);

// The text a client displays: with parse_mode "HTML" tags are removed and entities decoded;
// leading and trailing whitespace is dropped, as Telegram does. Markdown is kept as sent.
std::string visible_text(std::string_view text, std::optional<std::string_view> parse_mode);

// The displayed text of a sendMessage or editMessageText, checked against Telegram's limits.
std::string checked_message_text(const Params& params);

// A reply_markup as Telegram would accept it. An inline keyboard is validated button by button
// and written back in a normal form, so that two equal keyboards compare equal as JSON text.
struct ReplyMarkup {
  std::optional<InlineKeyboard> keyboard;
  std::string json;
};
std::optional<ReplyMarkup> checked_reply_markup(const Params& params);
ReplyMarkup checked_reply_markup(const boost::json::value& markup);

// The invoice of a sendInvoice, checked the way Telegram checks one; Stars invoices (XTR)
// follow their own rules (no provider token, one price, no tips).
Invoice checked_invoice(const Params& params);

// An invoice's keyboard must lead with its pay button.
void require_pay_button_first(const InlineKeyboard& keyboard);

}  // namespace emulator
