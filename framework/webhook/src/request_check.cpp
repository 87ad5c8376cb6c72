#include "framework/webhook/request_check.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <openssl/crypto.h>

namespace framework::webhook {

namespace http = boost::beast::http;

namespace {

// Parsers that stand between Telegram and the bot (a proxy, a load balancer) may read a body's
// end otherwise than this server when the head leaves room to: another coding before or after
// "chunked", two codings fields, a folded line. What one takes for the body's rest another takes
// for the next request. Telegram sends a lone "chunked" at most, so nothing else is let through.
bool framing_is_plain(const RequestHead& head) {
  if (head.folded_line) return false;
  if (head.transfer_encodings.empty()) return true;
  if (head.transfer_encodings.size() != 1) return false;
  const http::token_list codings{head.transfer_encodings.front()};
  auto coding = codings.begin();
  return coding != codings.end() && boost::beast::iequals(*coding, "chunked") &&
         ++coding == codings.end();
}

// "application/json", in any case, with or without parameters ("; charset=utf-8").
bool is_json_media_type(std::string_view content_type) {
  const std::string_view type = content_type.substr(0, content_type.find(';'));
  const auto first = type.find_first_not_of(" \t");
  if (first == std::string_view::npos) return false;
  return boost::beast::iequals(type.substr(first, type.find_last_not_of(" \t") + 1 - first),
                               "application/json");
}

}  // namespace

RequestHead read_head(const http::request_parser<http::string_body>& parser) {
  const auto& head = parser.get();
  RequestHead read{.method = head.method(), .target = head.target()};
  if (const auto secret = head.find(kSecretTokenHeader); secret != head.end()) {
    read.secret_token = secret->value();
  }
  if (const auto length = parser.content_length()) read.content_length = *length;
  if (const auto type = head.find(http::field::content_type); type != head.end()) {
    read.content_type = type->value();
  }
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field)
    read.transfer_encodings.push_back(field->value());
  return read;
}

std::optional<std::size_t> head_length(std::string_view bytes) {
  // The empty line: a line end right after a line end, CRLF or a bare LF.
  for (std::size_t end = bytes.find('\n'); end != std::string_view::npos;
       end = bytes.find('\n', end + 1)) {
    if (end + 1 < bytes.size() && bytes[end + 1] == '\n') return end + 2;
    if (end + 2 < bytes.size() && bytes[end + 1] == '\r' && bytes[end + 2] == '\n') return end + 3;
  }
  return std::nullopt;
}

bool has_folded_line(std::string_view head) {
  for (std::size_t end = head.find('\n'); end != std::string_view::npos;
       end = head.find('\n', end + 1)) {
    if (end + 1 < head.size() && (head[end + 1] == ' ' || head[end + 1] == '\t')) return true;
  }
  return false;
}

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

bool secret_matches(std::string_view given, std::string_view expected) {
  // The length is no secret (Telegram's tokens are 1 to 256 characters); the content is.
  if (given.size() != expected.size() || expected.empty()) return false;
  // Reads expected.size() bytes from both sides, so the size check must come first.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

http::status check_request(const RequestHead& head, const WebhookConfig& config) {
  if (!framing_is_plain(head)) return http::status::bad_request;
  if (target_path(head.target) != config.path) return http::status::not_found;
  if (head.method != http::verb::post) return http::status::method_not_allowed;
  if (!head.secret_token || !secret_matches(*head.secret_token, config.secret_token)) {
    return http::status::unauthorized;
  }
  if (head.content_type && !is_json_media_type(*head.content_type)) {
    return http::status::unsupported_media_type;
  }
  if (head.content_length && *head.content_length > config.max_body_bytes) {
    return http::status::payload_too_large;
  }
  return http::status::ok;
}

}  // namespace framework::webhook
