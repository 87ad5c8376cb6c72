#pragma once

// What the webhook answers a request before reading its body, from its head alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "framework/webhook/config.hpp"

namespace framework::webhook {

inline constexpr std::string_view kSecretTokenHeader = "X-Telegram-Bot-Api-Secret-Token";

struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::post;
  std::string_view target;                           // as sent: path and maybe a query
  std::optional<std::string_view> secret_token;      // the X-Telegram-Bot-Api-Secret-Token header
  std::optional<std::uint64_t> content_length;       // none for a chunked body
  std::vector<std::string_view> transfer_encodings;  // the value of each Transfer-Encoding field
  bool folded_line = false;  // a header line continued on the next (obsolete line folding)
  std::optional<std::string_view> content_type;  // the Content-Type header
};

// The head as `parser` has read it; folded_line is for the caller, who has the head's bytes
// (has_folded_line). The views point into the parser's message.
RequestHead read_head(
    const boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

// The length of the head at the start of `bytes`, through the empty line that ends it; none while
// that line has not come.
std::optional<std::size_t> head_length(std::string_view bytes);

// Whether a line of `head` (its bytes) begins with a space or a tab, continuing the line before.
bool has_folded_line(std::string_view head);

// status::ok when the body is to be read and handled; otherwise the answer, checked in this
// order: a head whose body's end is in doubt 400 (any Transfer-Encoding but a lone "chunked", a
// folded line), another path 404, another method 405, a missing or wrong secret 401, a body
// declared as anything but JSON 415 (Telegram always sends application/json; a request without
// the header is read as JSON), a declared body over the limit 413 (a chunked body is held to the
// limit while it is read). The secret comes before the media type: a sender without it learns
// nothing of what the webhook takes.
boost::beast::http::status check_request(const RequestHead& head, const WebhookConfig& config);

// The target without its query string.
std::string_view target_path(std::string_view target);

// Compares in time that depends on the lengths only, so that the answer's timing tells nothing
// about how much of a guessed secret was right.
bool secret_matches(std::string_view given, std::string_view expected);

}  // namespace framework::webhook
