// The webhook's request check: an HTTP request as it arrives from the network. Its head is
// parsed as the webhook server parses it (Beast, the same header limit), judged by
// check_request, and a request let through has its body read under the limit and handed to
// the update reader, as the server does.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>

#include "framework/pipeline/received_update.hpp"
#include "framework/transport/json_codec.hpp"
#include "framework/webhook/request_check.hpp"
#include "fuzz_support.hpp"

namespace {

namespace http = boost::beast::http;
namespace webhook = framework::webhook;

constexpr std::size_t kHeaderLimit = 16 * 1024;  // as the server sets it

const webhook::WebhookConfig& config() {
  static const webhook::WebhookConfig config{.path = "/telegram/hook",
                                             .secret_token = "S3cr3t_token-of-the-hook",
                                             // Small, so that inputs can go over it.
                                             .max_body_bytes = 4096};
  return config;
}

// Feeds bytes to the parser until `enough` holds, it fails, or it needs more than there is
// (need_more is cleared: the server would wait for the rest).
template <class Enough>
std::string_view feed(http::request_parser<http::string_body>& parser, std::string_view input,
                      boost::beast::error_code& error, Enough enough) {
  while (!input.empty() && !enough()) {
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
    input.remove_prefix(used);
    if (error == http::error::need_more) {
      error = {};
      break;
    }
    if (error || used == 0) break;
  }
  return input;
}

void receive(const std::string& body) {
  boost::system::error_code json_error;
  const auto raw = boost::json::parse(body, json_error);
  if (json_error) {
    (void)framework::pipeline::unreadable_body(body, json_error.message());
    return;
  }
  if (const auto received = framework::pipeline::read_received(raw, body)) {
    fuzz::expect(framework::transport::usable_update_id(received->update_id),
                 "a stored update has a usable id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  // As the server reads the head's bytes before it parses them.
  const std::optional<std::size_t> head_size = webhook::head_length(input);
  const bool folded_line = head_size && webhook::has_folded_line(input.substr(0, *head_size));

  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);  // the head first, as async_read_header reads it
  boost::beast::error_code error;
  input = feed(parser, input, error, [&] { return parser.is_header_done(); });
  if (error || !parser.is_header_done()) return 0;

  webhook::RequestHead checked = webhook::read_head(parser);
  checked.folded_line = folded_line;
  const http::status verdict = webhook::check_request(checked, config());

  const bool right_secret = checked.secret_token && *checked.secret_token == config().secret_token;
  fuzz::expect(webhook::secret_matches(checked.secret_token.value_or(""), config().secret_token) ==
                   right_secret,
               "the secret matches exactly when it is the configured one");
  if (verdict != http::status::ok) return 0;
  fuzz::expect(webhook::target_path(checked.target) == config().path &&
                   checked.method == http::verb::post && right_secret,
               "only a POST to the path with the secret is let through");
  fuzz::expect(!checked.content_length || *checked.content_length <= config().max_body_bytes,
               "a declared body over the limit is not let through");
  fuzz::expect(!folded_line && checked.transfer_encodings.size() == (parser.chunked() ? 1 : 0),
               "a body let through ends where the head says, with no other reading of it");

  parser.body_limit(config().max_body_bytes);
  parser.eager(true);
  input = feed(parser, input, error, [&] { return parser.is_done(); });
  if (!error && !parser.is_done() && input.empty()) parser.put_eof(error);
  if (error == http::error::body_limit) return 0;  // answered 413
  if (error || !parser.is_done()) return 0;
  const std::string body = parser.release().body();
  fuzz::expect(body.size() <= config().max_body_bytes, "a body read is within the limit");
  receive(body);
  return 0;
}
