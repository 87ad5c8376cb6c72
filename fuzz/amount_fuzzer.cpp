// The amount rules: the text a user types at the amount prompt, and a pressed preset's callback
// data ("amount|N"), on their way to an invoice: the amount read, its price in Stars at a range
// of rates, the invoice title and the payload that carries the amount back.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors.hpp"
#include "fuzz_support.hpp"
#include "host/config.hpp"
#include "host/texts.hpp"
#include "stars_pay/amounts.hpp"

namespace {

using stars_pay::parse_amount_text;
using stars_pay::parse_digit_text;
using stars_pay::stars_price;

constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

// The settings accept positive rates only; the arithmetic is checked for any the type allows.
const std::vector<host::Rate>& rates() {
  static const std::vector<host::Rate> all = {
      host::Rate::whole(1),          host::Rate::whole(2),           host::Rate::whole(3),
      host::Rate::whole(7),          host::Rate::whole(kMax),        host::Rate::whole(-1),
      host::Rate::whole(-3),         host::Rate::whole(kMin),        host::Rate::fractional(0.1),
      host::Rate::fractional(1.5),   host::Rate::fractional(2.0),    host::Rate::fractional(1e-300),
      host::Rate::fractional(1e300), host::Rate::fractional(5e-324), host::Rate::fractional(-2.5),
  };
  return all;
}

void check_whole_price(std::int64_t amount, std::int64_t divisor) {
  std::optional<std::int64_t> price;
  try {
    price = stars_price(amount, host::Rate::whole(divisor));
  } catch (const framework::Error&) {
  }
  // Only -2^63 / -1 has no 64-bit quotient.
  if (!price) {
    fuzz::expect(divisor == -1 && amount == kMin,
                 "a whole price is refused only when out of range");
    return;
  }
  // The floor of the quotient: q * d and the amount differ by less than one divisor, towards -inf.
  const __int128 product = static_cast<__int128>(*price) * divisor;
  const __int128 rest = static_cast<__int128>(amount) - product;
  const bool floored = divisor > 0 ? (rest >= 0 && rest < divisor) : (rest <= 0 && rest > divisor);
  fuzz::expect(floored, "a whole rate's price is the floor of amount / rate");
}

void check_fractional_price(std::int64_t amount, double rate) {
  // The amount is divided as a double, as Python divides a float.
  const long double exact = static_cast<long double>(static_cast<double>(amount)) / rate;
  std::optional<std::int64_t> price;
  try {
    price = stars_price(amount, host::Rate::fractional(rate));
  } catch (const framework::Error&) {
  }
  if (!price) {
    fuzz::expect(std::fabs(exact) >= 0x1p62L,
                 "a fractional price is refused only when out of range");
    return;
  }
  // Python's float // computes the floor from a rounded quotient: within one, plus two units in
  // the last place of a double of that size, of the floor of the exact quotient.
  const long double floor = std::floor(exact);
  const long double slack = 1.0L + std::fabs(exact) * 0x1p-51L;
  fuzz::expect(static_cast<long double>(*price) >= floor - slack &&
                   static_cast<long double>(*price) <= floor + slack,
               "a fractional rate's price is the floor of amount / rate");
}

// What an accepted amount goes through before its invoice is sent.
void price_and_invoice(std::int64_t amount) {
  for (const auto& rate : rates()) {
    if (rate.is_whole()) {
      check_whole_price(amount, rate.whole_value());
    } else {
      check_fractional_price(amount, rate.fractional_value());
    }
  }
  const std::string title =
      stars_pay::expand_payment_message(host::Texts{}.DEFAULT_PAYMENT_MESSAGE, amount);
  fuzz::expect(title.find(std::to_string(amount)) != std::string::npos,
               "the invoice title names the amount");
  const std::string payload = stars_pay::invoice_payload(amount);
  fuzz::expect(stars_pay::parse_payload_amount(payload) == static_cast<double>(amount),
               "the payload carries the amount back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  // Typed at the prompt.
  const auto typed = parse_digit_text(text);
  const auto amount = parse_amount_text(text);
  if (typed) {
    fuzz::expect(*typed >= 0, "a typed amount has no sign");
    fuzz::expect(amount == typed, "digits alone read the same as callback data");
    price_and_invoice(*typed);
  }
  if (amount) price_and_invoice(*amount);

  // Pressed: the amount is what follows the first "|" of the callback data.
  if (const auto bar = text.find('|'); bar != std::string_view::npos) {
    if (const auto pressed = parse_amount_text(text.substr(bar + 1))) price_and_invoice(*pressed);
  }
  return 0;
}
