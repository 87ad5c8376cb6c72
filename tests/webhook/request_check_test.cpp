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
  const WebhookConfig config{.path = "/hook", .secret_token = kSecret, .max_body_bytes = 1000};
  const std::string wrong_secret = "Secret_token-0123456789abcdefXYz";  // same length
  const struct {
    const char* what;
    RequestHead head;
    http::status expected;
  } cases[] = {
      {"accepted", {http::verb::post, "/hook", kSecret, 10}, http::status::ok},
      {"a query string is not part of the path",
       {http::verb::post, "/hook?x=1", kSecret, 10},
       http::status::ok},
      {"chunked: held to the limit while read",
       {http::verb::post, "/hook", kSecret, std::nullopt},
       http::status::ok},
      {"exactly the limit", {http::verb::post, "/hook", kSecret, 1000}, http::status::ok},
      {"another path", {http::verb::post, "/other", kSecret, 10}, http::status::not_found},
      {"a longer path", {http::verb::post, "/hook/x", kSecret, 10}, http::status::not_found},
      {"another path and method", {http::verb::get, "/", std::nullopt, 0}, http::status::not_found},
      {"GET", {http::verb::get, "/hook", kSecret, 0}, http::status::method_not_allowed},
      {"PUT", {http::verb::put, "/hook", kSecret, 10}, http::status::method_not_allowed},
      {"no secret", {http::verb::post, "/hook", std::nullopt, 10}, http::status::unauthorized},
      {"empty secret", {http::verb::post, "/hook", "", 10}, http::status::unauthorized},
      {"wrong secret", {http::verb::post, "/hook", wrong_secret, 10}, http::status::unauthorized},
      {"a prefix of the secret",
       {http::verb::post, "/hook", kSecret.substr(0, 10), 10},
       http::status::unauthorized},
      {"the secret and more",
       {http::verb::post, "/hook", kSecret + "x", 10},
       http::status::unauthorized},
      // The size limit is nothing to tell a sender who does not know the secret.
      {"wrong secret and too large",
       {http::verb::post, "/hook", wrong_secret, 5000},
       http::status::unauthorized},
      {"too large", {http::verb::post, "/hook", kSecret, 1001}, http::status::payload_too_large},
      {"chunked, as sent",
       {http::verb::post, "/hook", kSecret, std::nullopt, {"chunked"}},
       http::status::ok},
      {"chunked, in capitals and spaced",
       {http::verb::post, "/hook", kSecret, std::nullopt, {" Chunked "}},
       http::status::ok},
      // Whoever reads the head otherwise finds another end of the body, and the next request
      // in it.
      {"a coding after chunked",
       {http::verb::post, "/hook", kSecret, std::nullopt, {"chunked, identity"}},
       http::status::bad_request},
      {"a coding before chunked",
       {http::verb::post, "/hook", kSecret, std::nullopt, {"gzip, chunked"}},
       http::status::bad_request},
      {"no chunked at all",
       {http::verb::post, "/hook", kSecret, 10, {"identity"}},
       http::status::bad_request},
      {"two fields",
       {http::verb::post, "/hook", kSecret, std::nullopt, {"gzip", "chunked"}},
       http::status::bad_request},
      {"an empty field", {http::verb::post, "/hook", kSecret, 10, {""}}, http::status::bad_request},
      {"a folded line",
       {http::verb::post, "/hook", kSecret, 10, {}, true},
       http::status::bad_request},
      // Before the secret: it tells nothing but that the head is unsafe to read.
      {"doubtful framing and a wrong secret",
       {http::verb::post, "/hook", wrong_secret, std::nullopt, {"chunked, identity"}},
       http::status::bad_request},
      {"JSON",
       {http::verb::post, "/hook", kSecret, 10, {}, false, "application/json"},
       http::status::ok},
      {"JSON with a charset",
       {http::verb::post, "/hook", kSecret, 10, {}, false, "Application/JSON; charset=utf-8"},
       http::status::ok},
      {"a form",
       {http::verb::post, "/hook", kSecret, 10, {}, false, "application/x-www-form-urlencoded"},
       http::status::unsupported_media_type},
      {"plain text",
       {http::verb::post, "/hook", kSecret, 10, {}, false, "text/plain"},
       http::status::unsupported_media_type},
      {"JSON's name inside another",
       {http::verb::post, "/hook", kSecret, 10, {}, false, "application/jsonx"},
       http::status::unsupported_media_type},
      // What the webhook takes is nothing to tell a sender who does not know the secret.
      {"a form without the secret",
       {http::verb::post, "/hook", std::nullopt, 10, {}, false, "multipart/form-data"},
       http::status::unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_request(c.head, config), c.expected);
  }
}

TEST(RequestCheck, TheHeadEndsAtTheFirstEmptyLineAndAFoldShowsInIt) {
  const struct {
    const char* what;
    std::string head;  // through its empty line; empty: not ended yet
    std::string after;
    bool folded;
  } cases[] = {
      {"CRLF", "POST / HTTP/1.1\r\nA: b\r\n\r\n", "body", false},
      {"bare LF", "POST / HTTP/1.1\nA: b\n\n", "body", false},
      {"not yet ended", "", "POST / HTTP/1.1\r\nA: b\r\n", false},
      {"a pipelined request after it", "GET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n", false},
      {"folded with a space", "POST / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "", true},
      {"folded with a tab", "POST / HTTP/1.1\r\nA: b\r\n\tc\r\n\r\n", "", true},
      {"a space right after the request line", "POST / HTTP/1.1\r\n A: b\r\n\r\n", "", true},
      {"spaces inside a value", "POST / HTTP/1.1\r\nA:  b c \r\n\r\n", " x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto length = framework::webhook::head_length(c.head + c.after);
    if (c.head.empty()) {
      EXPECT_EQ(length, std::nullopt);
      continue;
    }
    EXPECT_EQ(length, c.head.size());
    EXPECT_EQ(framework::webhook::has_folded_line(c.head), c.folded);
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
