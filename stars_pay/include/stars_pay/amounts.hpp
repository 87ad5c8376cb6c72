#pragma once

// The number rules of the top-up flow, as pure functions: reading amounts typed or carried in
// callback data and invoice payloads, the price in Stars, the invoice text and how numbers are
// written back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/errors.hpp"
#include "host/config.hpp"

namespace stars_pay {

// The price of an amount does not fit a signed 64-bit number of Stars: the amount is too large
// to be priced at the rate.
class PriceOutOfRange : public framework::Error {
public:
  using framework::Error::Error;
};

// An amount from callback data: white space around it ignored, an optional sign, decimal digits
// (of any script) with single "_" allowed between two digits, leading zeros allowed. Nothing for
// any other text, and for a number outside the signed 64-bit range.
std::optional<std::int64_t> parse_amount_text(std::string_view text);

// A typed amount: a non-empty text of decimal digit characters only (of any script, read by their
// value). Nothing for any other text (signs, blanks, superscript digits, ...) and for a number
// outside the signed 64-bit range.
std::optional<std::int64_t> parse_digit_text(std::string_view text);

// The number of Stars for `amount`: the largest whole number not greater than amount / rate.
// Throws framework::Error for a zero rate and PriceOutOfRange for a quotient outside the signed
// 64-bit range.
std::int64_t stars_price(std::int64_t amount, const host::Rate& rate);

// The invoice title: the template with its field {amount} replaced by the amount's decimal
// digits ({{ and }} stand for braces). Throws framework::Error for any other field, broken braces
// and the amount written as a character ({amount:c}).
std::string expand_payment_message(std::string_view message_template, std::int64_t amount);

// Telegram's longest invoice title, and a text's length as Telegram counts it: in UTF-16 code
// units, so that a character outside the Basic Multilingual Plane (an emoji) counts twice.
inline constexpr std::size_t kMaxInvoiceTitle = 32;
std::size_t telegram_length(std::string_view utf8);

// Telegram's largest price of one Stars invoice, in Stars; it refuses a larger one as
// CURRENCY_TOTAL_AMOUNT_INVALID.
inline constexpr std::int64_t kMaxInvoiceStars = 10000;

// Why no invoice can carry a typed amount: its price is past kMaxInvoiceStars, or its digits make
// the title past kMaxInvoiceTitle; nothing when one can. A template that cannot be expanded is no
// fault of the amount: nothing either (building the invoice reports it).
std::optional<std::string> invoice_obstacle(std::int64_t amount, std::int64_t price,
                                            std::string_view message_template);

// Whether the text is a non-empty run of decimal digit characters, however long: an amount,
// perhaps too large to be read as one.
bool is_digit_run(std::string_view text);

// The invoice payload: the amount's decimal digits followed by "_stars".
std::string invoice_payload(std::int64_t amount);

// The amount an invoice payload carries: the text before its first "_" read as a decimal number
// (white space around it, optional sign, digits with an optional point and fraction, optional
// exponent). Throws framework::ValueError for anything else, including infinities, NaN and values
// that overflow, which must never reach a balance.
double parse_payload_amount(std::string_view payload);

// The currency of Telegram Stars, the only one the module's invoices are priced in.
inline constexpr std::string_view kStarsCurrency = "XTR";

// The amount a paid invoice credits: its payload's amount (parse_payload_amount) when it is
// positive and the payment was made in kStarsCurrency. Throws framework::ValueError otherwise,
// saying which: the bot's own invoices never carry anything else, so such a payment is refused
// rather than credited. The bot's payment handler and `stars-bot reconcile` both decide by it.
double creditable_amount(std::string_view payload, std::string_view currency);

// The shortest decimal text that reads back to the same double: plain notation from 1e-4 up to
// (not including) 1e16 with ".0" kept on whole numbers (500.0, 99.5), exponent notation outside
// it (1e+16, 1e-05).
std::string format_double(double value);

// The rate as the users read it: a whole rate as its digits (2), a fractional one as
// format_double writes it (1.5, 2.0).
std::string format_rate(const host::Rate& rate);

}  // namespace stars_pay
