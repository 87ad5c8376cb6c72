// The payload reader: the invoice payload Telegram hands back with a successful payment, read as
// the amount to credit, and the way that amount is written in the log and the notice. The input
// is the payload; its first eight bytes are also taken as a double, so that every double,
// subnormals and negative zero included, is written and read back.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "framework/errors.hpp"
#include "fuzz_support.hpp"
#include "stars_pay/amounts.hpp"

namespace {

using stars_pay::format_double;
using stars_pay::parse_payload_amount;

std::optional<double> read_payload(std::string_view payload) {
  try {
    return parse_payload_amount(payload);
  } catch (const framework::ValueError&) {
    return std::nullopt;
  }
}

// The written form reads back as the same double: what the log and the notice show is what
// was credited.
void check_written(double value) {
  const std::string written = format_double(value);
  const auto again = read_payload(written + "_stars");
  fuzz::expect(again.has_value(), "a written amount is a payload amount");
  fuzz::expect(*again == value && std::signbit(*again) == std::signbit(value),
               "a written amount reads back as the same double");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload = fuzz::as_text(data, size);
  if (const auto amount = read_payload(payload)) {
    fuzz::expect(std::isfinite(*amount), "a payload never credits an infinity or NaN");
    check_written(*amount);
    // Only the text before the first "_" counts.
    const auto piece = payload.substr(0, payload.find('_'));
    fuzz::expect(read_payload(std::string(piece) + "_anything") == amount,
                 "what follows the first '_' does not change the amount");
  }

  if (size >= sizeof(double)) {
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    if (std::isfinite(value)) check_written(value);
  }
  return 0;
}
