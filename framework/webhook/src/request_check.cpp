/*
 * Decides from a request's head, with no I/O or shared state, whether its body is worth reading.
 */
#include "framework/webhook/request_check.hpp"

#include <openssl/crypto.h>

namespace framework::webhook {

namespace http = boost::beast::http;

std::string_view target_path(std::string_view target) {
  // Without a '?', find() returns npos and substr() keeps the whole target; "/hook?a=1" becomes
  // "/hook".
  return target.substr(0, target.find('?'));
}

bool secret_matches(std::string_view given, std::string_view expected) {
  // The length is no secret (Telegram's tokens are 1 to 256 characters); the content is.
  if (given.size() != expected.size() || expected.empty()) return false;
  // Reads expected.size() bytes from both sides, so the size check must come first.
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

http::status check_request(const RequestHead& head, const WebhookConfig& config) {
  if (target_path(head.target) != config.path) return http::status::not_found;
  if (head.method != http::verb::post) return http::status::method_not_allowed;
  if (!head.secret_token || !secret_matches(*head.secret_token, config.secret_token)) {
    return http::status::unauthorized;
  }
  // A length equal to the limit passes.
  if (head.content_length && *head.content_length > config.max_body_bytes) {
    return http::status::payload_too_large;
  }
  return http::status::ok;
}

}  // namespace framework::webhook
