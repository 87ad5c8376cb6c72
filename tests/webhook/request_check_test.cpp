/*
 * Checks the decision made from a request's head alone, before any body is read: a table pairs
 * heads with expected statuses, and a second test covers the secret comparison by itself.
 */
#include "framework/webhook/request_check.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace http = boost::beast::http;
using framework::webhook::check_request;
using framework::webhook::RequestHead;
using framework::webhook::secret_matches;
using framework::webhook::WebhookConfig;

const std::string kSecret = "Secret_token-0123456789abcdefXYZ";

TEST(RequestCheck, EachRuleInItsOrder) {
  // The limit is inclusive: a declared length of 1000 is accepted and 1001 is refused.
  const WebhookConfig config{.path = "/hook", .secret_token = kSecret, .max_body_bytes = 1000};
  // Differs from the right value only in the case of its last letter, so neither a length check
  // nor a comparison of the beginning can reject it.
  const std::string wrong_secret = "Secret_token-0123456789abcdefXYz";  // same length
  // Rows that break two rules fix the precedence: path first, then method, then secret, then size.
  // A GET to another path gives 404 rather than 405, and a wrong secret with a length of 5000
  // gives 401 rather than 413.
  const struct {
    const char* what;
    RequestHead head;
    http::status expected;
  } cases[] = {
      {"accepted", {http::verb::post, "/hook", kSecret, 10}, http::status::ok},
      {"a query string is not part of the path", {http::verb::post, "/hook?x=1", kSecret, 10},
       http::status::ok},
      {"chunked: held to the limit while read", {http::verb::post, "/hook", kSecret, std::nullopt},
       http::status::ok},
      {"exactly the limit", {http::verb::post, "/hook", kSecret, 1000}, http::status::ok},
      {"another path", {http::verb::post, "/other", kSecret, 10}, http::status::not_found},
      {"a longer path", {http::verb::post, "/hook/x", kSecret, 10}, http::status::not_found},
      {"another path and method", {http::verb::get, "/", std::nullopt, 0},
       http::status::not_found},
      {"GET", {http::verb::get, "/hook", kSecret, 0}, http::status::method_not_allowed},
      {"PUT", {http::verb::put, "/hook", kSecret, 10}, http::status::method_not_allowed},
      {"no secret", {http::verb::post, "/hook", std::nullopt, 10}, http::status::unauthorized},
      {"empty secret", {http::verb::post, "/hook", "", 10}, http::status::unauthorized},
      {"wrong secret", {http::verb::post, "/hook", wrong_secret, 10}, http::status::unauthorized},
      {"a prefix of the secret", {http::verb::post, "/hook", kSecret.substr(0, 10), 10},
       http::status::unauthorized},
      {"the secret and more", {http::verb::post, "/hook", kSecret + "x", 10},
       http::status::unauthorized},
      // The size limit is nothing to tell a sender who does not know the secret.
      {"wrong secret and too large", {http::verb::post, "/hook", wrong_secret, 5000},
       http::status::unauthorized},
      {"too large", {http::verb::post, "/hook", kSecret, 1001}, http::status::payload_too_large},
  };
  for (const auto& c : cases) {
    // Adds the row's description to a failure, since all rows share one assertion.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_request(c.head, config), c.expected);
  }
}

TEST(RequestCheck, EmptySecretNeverMatches) {
  // A server configured without a secret must not accept requests without the header's value.
  EXPECT_FALSE(secret_matches("", ""));
  // Shows that the function can accept at all; without it, one that always returned false would
  // pass.
  EXPECT_TRUE(secret_matches("a", "a"));
  EXPECT_FALSE(secret_matches("a", "b"));
}

}  // namespace
