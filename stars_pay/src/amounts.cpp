#include "stars_pay/amounts.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "framework/errors.hpp"

namespace stars_pay {

namespace {

// The code points of a UTF-8 text; nothing for a malformed text.
std::optional<std::vector<UChar32>> decode_utf8(std::string_view text) {
  std::vector<UChar32> code_points;
  // A code point takes at least one byte, so the byte count is enough room.
  code_points.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t offset = 0; offset < length;) {
    UChar32 code_point = 0;
    // U8_NEXT moves offset past the sequence itself and gives a negative code point for malformed
    // bytes.
    U8_NEXT(bytes, offset, length, code_point);
    if (code_point < 0) return std::nullopt;
    code_points.push_back(code_point);
  }
  return code_points;
}

// The value of a decimal digit of any script (general category Nd), or -1.
int decimal_digit_value(UChar32 code_point) {
  if (code_point >= '0' && code_point <= '9') return code_point - '0';
  // The category decides, not the look: the Arabic-Indic five (U+0665) gives 5, a superscript two
  // gives -1.
  if (u_charType(code_point) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(code_point);
}

bool is_white_space(UChar32 code_point) { return u_isUWhiteSpace(code_point) != 0; }

// A half-open range of indexes: end is one past the last code point, and begin equals end when
// nothing is left.
struct Span {
  std::size_t begin;
  std::size_t end;
};

Span trim(const std::vector<UChar32>& code_points) {
  Span span{0, code_points.size()};
  while (span.begin < span.end && is_white_space(code_points[span.begin])) ++span.begin;
  while (span.end > span.begin && is_white_space(code_points[span.end - 1])) --span.end;
  return span;
}

// Accumulates decimal digits into a signed 64-bit value; false on overflow.
class DecimalAccumulator {
public:
  explicit DecimalAccumulator(bool negative) : negative_(negative) {}

  // The bound is tested before multiplying, since signed overflow is undefined. For the largest
  // value, 9223372036854775807, the last step has value_ 922337203685477580: digit 7 gives that
  // same bound and passes, digit 8 gives a bound one lower and is refused. A refused digit leaves
  // value_ unchanged.
  bool push(int digit) {
    // Accumulate towards the sign so that the most negative value is reachable.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (negative_) {
      if (value_ < (min + digit) / 10) return false;
      value_ = value_ * 10 - digit;
    } else {
      if (value_ > (max - digit) / 10) return false;
      value_ = value_ * 10 + digit;
    }
    return true;
  }

  [[nodiscard]] std::int64_t value() const { return value_; }

private:
  bool negative_;
  std::int64_t value_ = 0;
};

[[noreturn]] void throw_not_a_number(std::string_view text) {
  throw framework::ValueError(fmt::format("could not convert string to float: '{}'", text));
}

}  // namespace

std::optional<std::int64_t> parse_amount_text(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points) return std::nullopt;
  auto [position, end] = trim(*code_points);

  bool negative = false;
  if (position < end && ((*code_points)[position] == '+' || (*code_points)[position] == '-')) {
    negative = (*code_points)[position] == '-';
    ++position;
  }
  // Refuses empty text, blanks alone and a sign alone, which would otherwise read as 0.
  if (position == end) return std::nullopt;

  DecimalAccumulator accumulator(negative);
  bool previous_was_digit = false;
  for (; position < end; ++position) {
    const UChar32 code_point = (*code_points)[position];
    if (code_point == '_') {
      // A single "_" only between two digits.
      const bool next_is_digit =
          position + 1 < end && decimal_digit_value((*code_points)[position + 1]) >= 0;
      if (!previous_was_digit || !next_is_digit) return std::nullopt;
      previous_was_digit = false;
      continue;
    }
    const int digit = decimal_digit_value(code_point);
    if (digit < 0 || !accumulator.push(digit)) return std::nullopt;
    previous_was_digit = true;
  }
  return accumulator.value();
}

// Unlike parse_amount_text it does not trim, so " 5" is refused. The empty text is tested for
// separately because the loop would accept it as 0.
std::optional<std::int64_t> parse_digit_text(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points || code_points->empty()) return std::nullopt;
  DecimalAccumulator accumulator(false);
  for (const UChar32 code_point : *code_points) {
    const int digit = decimal_digit_value(code_point);
    if (digit < 0 || !accumulator.push(digit)) return std::nullopt;
  }
  return accumulator.value();
}

bool is_digit_run(std::string_view text) {
  const auto code_points = decode_utf8(text);
  if (!code_points || code_points->empty()) return false;
  return std::all_of(code_points->begin(), code_points->end(),
                     [](UChar32 code_point) { return decimal_digit_value(code_point) >= 0; });
}

std::int64_t stars_price(std::int64_t amount, const host::Rate& rate) {
  if (rate.is_whole()) {
    const std::int64_t divisor = rate.whole_value();
    if (divisor == 0) throw framework::Error("integer division or modulo by zero");
    // This quotient would be 2^63, one more than the type holds, and the division itself would be
    // undefined.
    if (divisor == -1 && amount == std::numeric_limits<std::int64_t>::min()) {
      throw PriceOutOfRange("the price in Stars is out of range");
    }
    std::int64_t quotient = amount / divisor;
    // C++ division cuts towards zero, so an inexact quotient with a negative result is lowered by
    // one: -7 / 2 gives -3 with remainder -1, and the price is -4.
    if (amount % divisor != 0 && ((amount < 0) != (divisor < 0))) --quotient;
    return quotient;
  }

  // Floor division of doubles rounded the way Python's float // is: from the exact remainder,
  // so that 1 // 0.1 is 9 (the double nearest 0.1 is slightly above it), not floor(1 / 0.1) = 10.
  const double dividend = static_cast<double>(amount);
  const double divisor = rate.fractional_value();
  if (divisor == 0.0) throw framework::Error("float floor division by zero");
  // fmod is exact and takes the dividend's sign. For 1 and 0.1 it leaves just under 0.1, so the
  // quotient below comes out as 9.
  double remainder = std::fmod(dividend, divisor);
  double quotient = (dividend - remainder) / divisor;
  if (remainder != 0.0) {
    // The same step down as in the whole case: -7 at 2.0 leaves -1, so the quotient goes from -3
    // to -4.
    if ((divisor < 0) != (remainder < 0)) {
      remainder += divisor;
      quotient -= 1.0;
    }
  }
  double floor_quotient = 0.0;
  if (quotient != 0.0) {
    floor_quotient = std::floor(quotient);
    // The quotient should be whole but may carry a rounding error: 8.9999 would be floored to 8,
    // and this brings it back to 9.
    if (quotient - floor_quotient > 0.5) floor_quotient += 1.0;
  } else {
    floor_quotient = std::copysign(0.0, dividend / divisor);
  }
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Written as a negation so that NaN, which fails both comparisons, is refused too. The upper end
  // is exclusive because 2^63 does not fit, while -2^63 does. Casting a value outside the range
  // would be undefined.
  if (!(floor_quotient >= -kLimit && floor_quotient < kLimit)) {
    throw PriceOutOfRange("the price in Stars is out of range");
  }
  return static_cast<std::int64_t>(floor_quotient);
}

namespace {
constexpr int kMaxFieldWidth = 255;  // Telegram's longest invoice description
}  // namespace

// Checks the whole template first and formats only afterwards, so a refused field never reaches
// fmt.
std::string expand_payment_message(std::string_view message_template, std::int64_t amount) {
  // Only {amount} may be asked for; fmt alone would also accept "{}" and "{0}" for it.
  for (std::size_t i = 0; i < message_template.size(); ++i) {
    const char c = message_template[i];
    if (c == '{') {
      if (i + 1 < message_template.size() && message_template[i + 1] == '{') {
        ++i;
        continue;
      }
      const auto close = message_template.find('}', i + 1);
      if (close == std::string_view::npos) {
        throw framework::Error("Single '{' encountered in format string");
      }
      const auto field = message_template.substr(i + 1, close - i - 1);
      // The name ends at ":" or "!": "{amount:>8}" has the name "amount" and the rest ":>8". A "{"
      // inside the field is refused because fmt would read it as a nested width or precision.
      const auto name = field.substr(0, field.find_first_of(":!"));
      if (name != "amount" || field.find('{') != std::string_view::npos) {
        throw framework::Error(fmt::format("unknown field '{}' in the payment message", name));
      }
      // fmt writes the amount "as a character" as its lowest byte: for most amounts no UTF-8,
      // which Telegram refuses in an invoice.
      if (field.size() > name.size() && field.ends_with('c')) {
        throw framework::Error("the payment message writes {amount} as a character ('c')");
      }
      // A width is padded out in memory before anything can refuse the result: {amount:>2000000000}
      // would take gigabytes. A title or description is far shorter than this anyway.
      int number = 0;  // the run of digits being read, held at kMaxFieldWidth + 1
      for (const char spec_char : field.substr(name.size())) {
        if (spec_char < '0' || spec_char > '9') {
          number = 0;
          continue;
        }
        // The cap keeps the number from overflowing: 2000000000 is read as 2, 20, 200, then 2000
        // is cut to 256 and refused at the fourth digit.
        number = std::min(number * 10 + (spec_char - '0'), kMaxFieldWidth + 1);
        if (number > kMaxFieldWidth) {
          throw framework::Error(fmt::format(
              "the payment message pads {{amount}} to more than {} characters", kMaxFieldWidth));
        }
      }
      // The loop's own increment then steps past the closing brace.
      i = close;
    } else if (c == '}') {
      if (i + 1 < message_template.size() && message_template[i + 1] == '}') {
        ++i;
        continue;
      }
      throw framework::Error("Single '}' encountered in format string");
    }
  }
  // Whatever the scan lets through but fmt does not accept, such as an unknown format type, leaves
  // as a framework::Error.
  try {
    return fmt::format(fmt::runtime(message_template), fmt::arg("amount", amount));
  } catch (const fmt::format_error& error) {
    throw framework::Error(error.what());
  }
}

std::optional<std::string> invoice_obstacle(std::int64_t amount, std::int64_t price,
                                            std::string_view message_template) {
  if (price > kMaxInvoiceStars) {
    return fmt::format("it costs {} Stars, and Telegram takes at most {} in one invoice", price,
                       kMaxInvoiceStars);
  }
  std::string title;
  try {
    title = expand_payment_message(message_template, amount);
  } catch (const framework::Error&) {
    return std::nullopt;
  }
  if (const std::size_t length = telegram_length(title); length > kMaxInvoiceTitle) {
    return fmt::format(
        "its invoice title '{}' is {} characters long, and Telegram takes at most {}", title,
        length, kMaxInvoiceTitle);
  }
  return std::nullopt;
}

std::string invoice_payload(std::int64_t amount) { return fmt::format("{}_stars", amount); }

// "500_stars" is read as "500"; a payload without "_" is read whole. Errors quote only that piece.
double parse_payload_amount(std::string_view payload) {
  const std::string_view piece = payload.substr(0, payload.find('_'));
  const auto code_points = decode_utf8(piece);
  if (!code_points) throw_not_a_number(piece);
  // Plain variables, not a structured binding: the lambdas below capture them, which clang
  // accepts only from version 16.
  const Span span = trim(*code_points);
  std::size_t position = span.begin;
  const std::size_t end = span.end;

  // Rewrite the number in ASCII while checking its form:
  // [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits]
  std::string ascii;
  const auto at = [&](std::size_t index) { return (*code_points)[index]; };
  // Copies a run of digits as ASCII and returns its length, which may be 0; the callers decide
  // whether that is allowed.
  const auto take_digits = [&] {
    std::size_t count = 0;
    for (int digit = 0; position < end && (digit = decimal_digit_value(at(position))) >= 0;
         ++position, ++count) {
      ascii.push_back(static_cast<char>('0' + digit));
    }
    return count;
  };

  if (position < end && (at(position) == '+' || at(position) == '-')) {
    // A leading plus is checked but not copied, because from_chars does not accept one there. In
    // the exponent it does, so that sign is kept.
    if (at(position) == '-') ascii.push_back('-');
    ++position;
  }
  std::size_t mantissa_digits = take_digits();
  if (position < end && at(position) == '.') {
    ascii.push_back('.');
    ++position;
    mantissa_digits += take_digits();
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, "." does not.
  // "inf" and "nan" stop here as well, having no digits.
  if (mantissa_digits == 0) throw_not_a_number(piece);
  if (position < end && (at(position) == 'e' || at(position) == 'E')) {
    ascii.push_back('e');
    ++position;
    if (position < end && (at(position) == '+' || at(position) == '-')) {
      ascii.push_back(static_cast<char>(at(position)));
      ++position;
    }
    if (take_digits() == 0) throw_not_a_number(piece);
  }
  if (position != end) throw_not_a_number(piece);

  double value = 0.0;
  const auto [last, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (error == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart.
    errno = 0;
    // from_chars leaves value untouched in this case. strtod gives infinity for 1e999, which is
    // refused below, and zero for 1e-400, which is returned.
    value = std::strtod(ascii.c_str(), nullptr);
  } else if (error != std::errc{} || last != ascii.data() + ascii.size()) {
    throw_not_a_number(piece);
  }
  if (!std::isfinite(value)) {
    throw framework::ValueError(fmt::format("the amount '{}' is too large", piece));
  }
  return value;
}

double creditable_amount(std::string_view payload, std::string_view currency) {
  if (currency != kStarsCurrency) {
    throw framework::ValueError(
        fmt::format("the payment's currency is '{}', not {}", currency, kStarsCurrency));
  }
  const double amount = parse_payload_amount(payload);
  if (!(amount > 0)) {
    throw framework::ValueError(
        fmt::format("the payload's amount {} is not positive", format_double(amount)));
  }
  return amount;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  std::array<char, 64> buffer{};
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer.data(),
                                    static_cast<std::size_t>(result.ptr - buffer.data()));

  // scientific is "[-]d[.ddd]e±XX": the shortest digits that read back, and the exponent.
  const auto e = scientific.find('e');
  int exponent = 0;
  const char* exponent_begin = scientific.data() + e + 1;
  if (*exponent_begin == '+') ++exponent_begin;  // from_chars takes no plus sign
  std::from_chars(exponent_begin, scientific.data() + scientific.size(), exponent);
  if (exponent < -4 || exponent >= 16) return std::string(scientific);

  const bool negative = scientific.front() == '-';
  std::string digits;
  for (const char c : scientific.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  std::string text = negative ? "-" : "";
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
    return text;
  }
  const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    text += digits;
    text.append(integer_digits - digits.size(), '0');
    text += ".0";
  } else {
    text += digits.substr(0, integer_digits);
    text += '.';
    text += digits.substr(integer_digits);
  }
  return text;
}

// Counts lead bytes only and expects valid UTF-8: a two-byte letter counts 1, a four-byte emoji 2.
std::size_t telegram_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char byte : utf8) {
    const auto value = static_cast<unsigned char>(byte);
    if ((value & 0xC0) == 0x80) continue;  // a continuation byte
    units += value >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

std::string format_rate(const host::Rate& rate) {
  return rate.is_whole() ? std::to_string(rate.whole_value())
                         : format_double(rate.fractional_value());
}

}  // namespace stars_pay
