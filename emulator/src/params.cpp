#include "emulator/params.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "emulator/validation.hpp"

namespace emulator {
namespace {

constexpr std::string_view kJsonUnparsable = "Bad Request: can't parse JSON object";
constexpr std::string_view kMultipartUnsupported =
    "Bad Request: the emulator does not accept multipart/form-data";

std::string_view trimmed(std::string_view text) {
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowercase(std::string_view text) {
  std::string lower{text};
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// "application/json; charset=utf-8" -> "application/json"
std::string media_type(std::string_view content_type) {
  return lowercase(trimmed(content_type.substr(0, content_type.find(';'))));
}

int hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

// name=value pairs of a query string or a form body; "+" is a space in both. Decoding is as
// lenient as Telegram's: characters a strict URL parser refuses ("<", a stray "%") pass as
// they are, since clients send them so.
void add_encoded_fields(boost::json::object& into, std::string_view encoded) {
  while (!encoded.empty()) {
    const auto end = encoded.find('&');
    const std::string_view field = encoded.substr(0, end);
    encoded = end == std::string_view::npos ? std::string_view{} : encoded.substr(end + 1);
    const auto equals = field.find('=');
    std::string name = percent_decoded(field.substr(0, equals), true);
    if (name.empty()) continue;
    into[name] = equals == std::string_view::npos ? std::string{}
                                                  : percent_decoded(field.substr(equals + 1), true);
  }
}

std::int64_t integer_from_text(std::string_view text) {
  text = trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return number;
}

}  // namespace

std::string percent_decoded(std::string_view encoded, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '+' && plus_is_space) {
      decoded += ' ';
    } else if (c == '%' && i + 2 < encoded.size() && hex_value(encoded[i + 1]) >= 0 &&
               hex_value(encoded[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2]));
      i += 2;
    } else {
      decoded += c;
    }
  }
  return decoded;
}

Params Params::parse(std::string_view content_type, std::string_view query, std::string_view body) {
  boost::json::object values;
  add_encoded_fields(values, query);
  const std::string type = media_type(content_type);
  if (type == "application/json") {
    if (!trimmed(body).empty()) {
      boost::system::error_code parse_error;
      boost::json::value parsed = boost::json::parse(body, parse_error);
      if (parse_error || !parsed.is_object()) fail(kJsonUnparsable);
      for (auto& [name, value] : parsed.as_object()) values[name] = std::move(value);
    }
  } else if (type.starts_with("multipart/")) {
    fail(kMultipartUnsupported);
  } else if (!body.empty()) {
    // application/x-www-form-urlencoded, which is also what a body without a type is taken for.
    add_encoded_fields(values, body);
  }
  return Params(std::move(values));
}

bool Params::has(std::string_view name) const {
  const auto* value = values_.if_contains(name);
  return value != nullptr && !value->is_null();
}

std::optional<std::string> Params::string(std::string_view name) const {
  const auto* value = values_.if_contains(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* text = value->if_string()) return std::string(*text);
  return boost::json::serialize(*value);
}

std::optional<std::int64_t> Params::integer(std::string_view name) const {
  const auto* value = values_.if_contains(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  switch (value->kind()) {
    case boost::json::kind::int64: return value->get_int64();
    case boost::json::kind::uint64:
      return value->get_uint64() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? 0
                 : static_cast<std::int64_t>(value->get_uint64());
    case boost::json::kind::double_: {
      // A double outside the int64 range cannot be cast; it reads as 0, as a fraction does.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63
      const double number = value->get_double();
      const bool integral = number >= -kLimit && number < kLimit && std::trunc(number) == number;
      return integral ? static_cast<std::int64_t>(number) : 0;
    }
    case boost::json::kind::bool_: return value->get_bool() ? 1 : 0;
    case boost::json::kind::string: return integer_from_text(value->get_string());
    default: return 0;
  }
}

std::optional<bool> Params::boolean(std::string_view name) const {
  const auto* value = values_.if_contains(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* flag = value->if_bool()) return *flag;
  if (const auto* text = value->if_string()) {
    const std::string word = lowercase(trimmed(*text));
    return word == "true" || word == "1";
  }
  return integer(name).value_or(0) != 0;
}

std::optional<boost::json::value> Params::json(std::string_view name,
                                               std::string_view parse_error) const {
  const auto* value = values_.if_contains(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_object() || value->is_array()) return *value;
  if (const auto* text = value->if_string()) {
    boost::system::error_code json_error;
    boost::json::value parsed = boost::json::parse(*text, json_error);
    if (!json_error && (parsed.is_object() || parsed.is_array())) return parsed;
  }
  fail(parse_error);
}

}  // namespace emulator
