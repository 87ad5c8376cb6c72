#include "emulator/validation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

namespace emulator {
namespace {

// One UTF-8 sequence starting at `text[0]`: its code point and length, or nothing when the bytes
// are not well-formed (overlong forms and surrogates included).
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 1;
};

std::optional<CodePoint> decode_one(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return CodePoint{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return CodePoint{value, length};
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | (code_point >> 12));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code_point >> 18));
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

// An HTML entity's text after '&' and before ';': "amp", "#169", "#x1F600".
std::optional<char32_t> decode_entity(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, char32_t>, 4> kNamed{
      {{"lt", U'<'}, {"gt", U'>'}, {"amp", U'&'}, {"quot", U'"'}}};
  for (const auto& [entity, character] : kNamed) {
    if (name == entity) return character;
  }
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  char32_t value = 0;
  for (const char digit : digits) {
    int nibble = -1;
    if (digit >= '0' && digit <= '9') nibble = digit - '0';
    if (hex && digit >= 'a' && digit <= 'f') nibble = digit - 'a' + 10;
    if (hex && digit >= 'A' && digit <= 'F') nibble = digit - 'A' + 10;
    if (nibble < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<char32_t>(nibble);
    if (value > 0x10FFFF) return std::nullopt;
  }
  return value;
}

std::string strip_html(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const auto close = text.find('>', i);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    } else if (text[i] == '&') {
      const auto semicolon = text.find(';', i);
      if (semicolon != std::string_view::npos && semicolon - i <= 10) {
        if (const auto character = decode_entity(text.substr(i + 1, semicolon - i - 1))) {
          append_utf8(shown, *character);
          i = semicolon;
          continue;
        }
      }
    }
    shown += text[i];
  }
  return shown;
}

std::string_view without_outer_whitespace(std::string_view text) {
  constexpr std::string_view kWhitespace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhitespace) - first + 1);
}

std::string required_text(const Params& params, std::string_view name) {
  auto value = params.string(name);
  if (!value || value->empty())
    fail("Bad Request: parameter \"" + std::string(name) + "\" is required");
  if (!is_valid_utf8(*value)) fail(texts::kNotUtf8);
  return std::move(*value);
}

bool valid_button_url(std::string_view url) {
  if (url.empty()) return false;
  if (boost::urls::parse_absolute_uri(url)) return true;
  // Telegram takes "example.com/page" for an http link.
  return static_cast<bool>(boost::urls::parse_absolute_uri("http://" + std::string(url)));
}

// Button kinds other than callback_data, url and pay that Telegram accepts in an inline keyboard.
constexpr std::array<std::string_view, 7> kOtherButtonKinds{"web_app",
                                                            "login_url",
                                                            "switch_inline_query",
                                                            "switch_inline_query_current_chat",
                                                            "copy_text",
                                                            "callback_game",
                                                            "switch_inline_query_chosen_chat"};

InlineButton checked_button(const boost::json::value& value, boost::json::object& normal) {
  const auto* button = value.if_object();
  if (button == nullptr) fail(texts::kButtonNotObject);
  const auto* text = button->if_contains("text");
  if (text == nullptr || !text->is_string()) fail(texts::kButtonTextNotString);

  InlineButton checked{.text = std::string(text->get_string())};
  normal["text"] = checked.text;
  if (const auto* data = button->if_contains("callback_data");
      data != nullptr && !data->is_null()) {
    std::string bytes =
        data->is_string() ? std::string(data->get_string()) : boost::json::serialize(*data);
    if (bytes.empty() || bytes.size() > kMaxCallbackData) fail(texts::kButtonDataInvalid);
    checked.kind = "callback_data";
    normal["callback_data"] = bytes;
    checked.callback_data = std::move(bytes);
    return checked;
  }
  if (const auto* url = button->if_contains("url"); url != nullptr && !url->is_null()) {
    if (!url->is_string() || !valid_button_url(url->get_string())) fail(texts::kButtonUrlInvalid);
    checked.kind = "url";
    checked.url = std::string(url->get_string());
    normal["url"] = *checked.url;
    return checked;
  }
  if (const auto* pay = button->if_contains("pay");
      pay != nullptr && pay->is_bool() && pay->get_bool()) {
    checked.kind = "pay";
    checked.pay = true;
    normal["pay"] = true;
    return checked;
  }
  for (const auto kind : kOtherButtonKinds) {
    if (const auto* action = button->if_contains(kind); action != nullptr && !action->is_null()) {
      checked.kind = std::string(kind);
      normal[kind] = *action;
      return checked;
    }
  }
  fail(texts::kTextButtonsUnallowed);
}

}  // namespace

void fail(std::string_view description) { throw ApiException(400, std::string(description)); }

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const auto code_point = decode_one(text);
    if (!code_point) return false;
    text.remove_prefix(code_point->length);
  }
  return true;
}

bool valid_bot_command(std::string_view command) {
  if (command.empty() || command.size() > kMaxBotCommand) return false;
  return std::ranges::all_of(
      command, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool valid_command_description(std::string_view description) {
  const bool blank = std::ranges::all_of(
      description, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return !blank && is_valid_utf8(description) &&
         utf16_length(description) <= kMaxCommandDescription;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  while (!utf8.empty()) {
    const auto code_point = decode_one(utf8);
    if (!code_point) {
      ++units;
      utf8.remove_prefix(1);
      continue;
    }
    units += code_point->value >= 0x10000 ? 2 : 1;
    utf8.remove_prefix(code_point->length);
  }
  return units;
}

std::string visible_text(std::string_view text, std::optional<std::string_view> parse_mode) {
  const bool html = parse_mode && (*parse_mode == "HTML" || *parse_mode == "html");
  if (!html) return std::string(without_outer_whitespace(text));
  return std::string(without_outer_whitespace(strip_html(text)));
}

std::string checked_message_text(const Params& params) {
  const auto text = params.string("text");
  if (!text) fail(texts::kTextEmpty);
  if (!is_valid_utf8(*text)) fail(texts::kNotUtf8);
  const auto parse_mode = params.string("parse_mode");
  std::string shown = visible_text(*text, parse_mode);
  if (shown.empty()) fail(texts::kTextEmpty);
  if (utf16_length(shown) > kMaxMessageLength) fail(texts::kTextTooLong);
  return shown;
}

std::optional<ReplyMarkup> checked_reply_markup(const Params& params) {
  auto markup = params.json("reply_markup", texts::kReplyMarkupUnparsable);
  if (!markup) return std::nullopt;
  return checked_reply_markup(*markup);
}

ReplyMarkup checked_reply_markup(const boost::json::value& markup) {
  const auto* object = markup.if_object();
  if (object == nullptr) fail(texts::kReplyMarkupUnparsable);
  const auto* rows = object->if_contains("inline_keyboard");
  if (rows == nullptr) {
    // A reply keyboard, its removal or force_reply: kept as sent, nothing to check here.
    return ReplyMarkup{std::nullopt, boost::json::serialize(markup)};
  }
  if (!rows->is_array()) fail(texts::kKeyboardNotArray);

  InlineKeyboard keyboard;
  boost::json::array normal_rows;
  for (const auto& row : rows->get_array()) {
    if (!row.is_array()) fail(texts::kKeyboardRowNotArray);
    auto& checked_row = keyboard.emplace_back();
    boost::json::array normal_row;
    for (const auto& button : row.get_array()) {
      boost::json::object normal;
      checked_row.push_back(checked_button(button, normal));
      normal_row.push_back(std::move(normal));
    }
    normal_rows.push_back(std::move(normal_row));
  }
  boost::json::object normal;
  normal["inline_keyboard"] = std::move(normal_rows);
  return ReplyMarkup{std::move(keyboard), boost::json::serialize(normal)};
}

Invoice checked_invoice(const Params& params) {
  Invoice invoice;
  invoice.title = required_text(params, "title");
  invoice.description = required_text(params, "description");
  invoice.payload = required_text(params, "payload");
  invoice.currency = required_text(params, "currency");
  if (utf16_length(invoice.title) > kMaxInvoiceTitle) fail(texts::kTitleInvalid);
  if (utf16_length(invoice.description) > kMaxInvoiceDescription) fail(texts::kDescriptionInvalid);
  if (invoice.payload.size() > kMaxInvoicePayload) fail(texts::kPayloadInvalid);

  const auto prices = params.json("prices", texts::kPricesUnparsable);
  if (!prices) fail(texts::kNoPrice);
  if (!prices->is_array()) fail(texts::kPricesUnparsable);
  for (const auto& entry : prices->get_array()) {
    const auto* price = entry.if_object();
    if (price == nullptr) fail(texts::kPricesUnparsable);
    const auto* label = price->if_contains("label");
    const auto* amount = price->if_contains("amount");
    if (label == nullptr || !label->is_string() || amount == nullptr)
      fail(texts::kPricesUnparsable);
    if (!amount->is_number() && !amount->is_string()) fail(texts::kPricesUnparsable);
    const auto whole = Params(boost::json::object{{"amount", *amount}}).integer("amount");
    invoice.prices.push_back(Price{std::string(label->get_string()), whole.value_or(0)});
    // A total past the 64-bit range would overflow (undefined behaviour) before it is refused.
    const std::int64_t part = invoice.prices.back().amount;
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if ((part > 0 && invoice.total_amount > kMax - part) ||
        (part < 0 && invoice.total_amount < kMin - part)) {
      fail(texts::kTotalAmountInvalid);
    }
    invoice.total_amount += part;
  }
  if (invoice.prices.empty()) fail(texts::kNoPrice);

  const std::string provider_token = params.string("provider_token").value_or("");
  if (invoice.currency == "XTR") {
    const auto suggested_tips = params.json("suggested_tip_amounts", texts::kStarsInvoiceInvalid);
    const bool tips =
        params.integer("max_tip_amount").value_or(0) > 0 ||
        (suggested_tips && suggested_tips->is_array() && !suggested_tips->get_array().empty());
    if (!provider_token.empty() || invoice.prices.size() != 1 || tips) {
      fail(texts::kStarsInvoiceInvalid);
    }
  } else if (provider_token.empty()) {
    fail(texts::kProviderInvalid);
  }
  if (invoice.total_amount <= 0) fail(texts::kTotalNotPositive);
  if (invoice.currency == "XTR" && invoice.total_amount > kMaxStarsInvoice) {
    fail(texts::kTotalAmountInvalid);
  }
  return invoice;
}

void require_pay_button_first(const InlineKeyboard& keyboard) {
  if (keyboard.empty()) return;  // no buttons: Telegram adds its own pay button
  if (keyboard.front().empty() || !keyboard.front().front().pay) fail(texts::kButtonPayInvalid);
}

}  // namespace emulator
