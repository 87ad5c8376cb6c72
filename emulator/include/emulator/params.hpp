#pragma once

// The parameters of one Bot API call. Telegram accepts them as a JSON body, a query string or a
// form-urlencoded body; in the last two every value arrives as text, so the getters convert
// the way the Bot API server does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace emulator {

class Params {
public:
  Params() = default;
  explicit Params(boost::json::object values) : values_(std::move(values)) {}

  // Query-string parameters first, then those of the body, which win on a clash. Throws
  // ApiException for a body Telegram would refuse.
  static Params parse(std::string_view content_type, std::string_view query, std::string_view body);

  [[nodiscard]] const boost::json::object& values() const noexcept { return values_; }

  // Present and not null.
  [[nodiscard]] bool has(std::string_view name) const;

  // Text as given; numbers and booleans written out, objects and arrays serialised.
  [[nodiscard]] std::optional<std::string> string(std::string_view name) const;

  // A number, or its text. Text that is not a number reads as 0, as in the Bot API server
  // (so that a garbled message_id fails as a missing one would).
  [[nodiscard]] std::optional<std::int64_t> integer(std::string_view name) const;

  // true/false, 1/0 or their text.
  [[nodiscard]] std::optional<bool> boolean(std::string_view name) const;

  // A nested object or array: given as JSON in a JSON body, or as JSON text anywhere. Text that
  // is not JSON throws ApiException(400, parse_error).
  [[nodiscard]] std::optional<boost::json::value> json(std::string_view name,
                                                       std::string_view parse_error) const;

private:
  boost::json::object values_;
};

// %XX escapes decoded (and "+" as a space in a query or form); a "%" that starts no escape is
// kept, as the Bot API server keeps it.
std::string percent_decoded(std::string_view encoded, bool plus_is_space);

}  // namespace emulator
