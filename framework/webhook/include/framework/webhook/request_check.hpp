#pragma once

// What the webhook answers a request before reading its body, from its head alone.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "framework/webhook/config.hpp"

namespace framework::webhook {

inline constexpr std::string_view kSecretTokenHeader = "X-Telegram-Bot-Api-Secret-Token";

struct RequestHead {
  boost::beast::http::verb method = boost::beast::http::verb::post;
  std::string_view target;                       // as sent: path and maybe a query
  std::optional<std::string_view> secret_token;  // the X-Telegram-Bot-Api-Secret-Token header
  std::optional<std::uint64_t> content_length;   // none for a chunked body
};

// status::ok when the body is to be read and handled; otherwise the answer, checked in this
// order: another path 404, another method 405, a missing or wrong secret 401, a declared body
// over the limit 413 (a chunked body is held to the limit while it is read).
boost::beast::http::status check_request(const RequestHead& head, const WebhookConfig& config);

// The target without its query string.
std::string_view target_path(std::string_view target);

// Compares in time that depends on the lengths only, so that the answer's timing tells nothing
// about how much of a guessed secret was right.
bool secret_matches(std::string_view given, std::string_view expected);

}  // namespace framework::webhook
