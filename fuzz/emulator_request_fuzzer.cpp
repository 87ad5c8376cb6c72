// The emulator's request parser: an HTTP request to the Bot API emulator as it arrives, read the
// way its server reads one (Beast; the target split by hand; the parameters from the query
// string and a JSON or form body) and carried out against a small world: one user with a
// conversation, a bot message with buttons and an invoice. Answers must be JSON the bot can
// read; refusals are ApiExceptions (or, for the control API, std::invalid_argument).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "emulator/params.hpp"
#include "emulator/validation.hpp"
#include "fuzz_support.hpp"
#include "world.hpp"

namespace {

namespace http = boost::beast::http;
namespace json = boost::json;
using emulator::ApiException;
using emulator::Params;
using emulator::detail::World;

constexpr std::string_view kToken = "123456:TEST-TOKEN";
constexpr std::int64_t kUser = 42;
constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;  // as the server sets it

// A world in which the usual calls have something to act on.
void furnish(World& world) {
  world.add_user(emulator::User{kUser, "Fuzz", "fuzz", "ru"});
  (void)world.user_sends_text(kUser, "/start");
  const Params menu(json::object{
      {"chat_id", kUser},
      {"text", "<b>menu</b>"},
      {"parse_mode", "HTML"},
      {"reply_markup", R"({"inline_keyboard":[[{"text":"100","callback_data":"amount|100"}]]})"}});
  (void)world.call("sendMessage", menu);
  (void)world.user_presses_button(kUser, 2, "amount|100");
  const Params invoice(json::object{{"chat_id", kUser},
                                    {"title", "Top-up"},
                                    {"description", "Top-up 100"},
                                    {"payload", "100_stars"},
                                    {"currency", "XTR"},
                                    {"prices", R"([{"label":"XTR","amount":50}])"}});
  (void)world.call("sendInvoice", invoice);
  (void)world.user_starts_payment(kUser, 3);
}

// Every parameter read in every way a method reads one.
void read_every_way(const Params& params) {
  for (const auto& [name, value] : params.values()) {
    (void)params.has(name);
    (void)params.string(name);
    (void)params.integer(name);
    (void)params.boolean(name);
    try {
      (void)params.json(name, "unparsable");
    } catch (const ApiException&) {
    }
  }
}

void expect_json(const std::string& text, std::string_view what) {
  boost::system::error_code error;
  (void)json::parse(text, error);
  fuzz::expect(!error, what);
}

void bot_api(World& world, std::string_view method, std::string_view content_type,
             std::string_view query, std::string_view body) {
  const auto canonical = emulator::detail::canonical_method(method);
  Params params;
  try {
    params = Params::parse(content_type, query, body);
  } catch (const ApiException&) {
    return;
  }
  read_every_way(params);
  if (!canonical) return;
  try {
    if (*canonical == "getUpdates") {
      const auto poll = world.begin_get_updates(params);
      fuzz::expect(poll.limit >= 1 && poll.limit <= 100, "getUpdates hands out 1 to 100 updates");
      expect_json(world.hand_out_updates(poll.limit), "getUpdates answers a JSON array");
      return;
    }
    (void)world.addressed_chat(*canonical, params);
    const auto answer = world.call(*canonical, params);
    expect_json(json::serialize(answer.result), "a call answers JSON");
  } catch (const ApiException& refused) {
    fuzz::expect(refused.error().error_code >= 400, "a refusal has an error code");
  }
}

void control(World& world, std::string_view action, std::string_view content_type,
             std::string_view query, std::string_view body) {
  try {
    const Params params = Params::parse(content_type, query, body);
    read_every_way(params);
    if (action == "inject_update") world.inject_raw_update(std::string(body));
    if (action == "send_text") {
      (void)world.user_sends_text(kUser, params.string("text").value_or(""));
    }
    if (action == "press") {
      (void)world.user_presses_button(kUser, params.integer("message_id").value_or(0),
                                      params.string("data").value_or(""));
    }
  } catch (const ApiException&) {
  } catch (const std::invalid_argument&) {
  }
  expect_json(world.hand_out_updates(100), "the queued updates are JSON");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::as_text(data, size);
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxRequestBody);
  boost::beast::error_code error;
  while (!input.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), error);
    input.remove_prefix(used);
    if (error || used == 0) break;
  }
  if (!parser.is_done()) return 0;
  const auto& request = parser.get();

  // The server's route(): split by hand, the path percent-decoded.
  const std::string_view target(request.target().data(), request.target().size());
  const auto question_mark = target.find('?');
  const std::string path = emulator::percent_decoded(target.substr(0, question_mark), false);
  const std::string_view query = question_mark == std::string_view::npos
                                     ? std::string_view{}
                                     : target.substr(question_mark + 1);
  const std::string_view content_type = request[http::field::content_type];

  World world(emulator::detail::BotIdentity{123456, "Fuzz Bot", "fuzz_bot"});
  furnish(world);
  if (path.starts_with("/control/")) {
    control(world, std::string_view(path).substr(9), content_type, query, request.body());
    return 0;
  }
  if (!path.starts_with("/bot")) return 0;
  const std::string_view rest = std::string_view(path).substr(4);
  const auto slash = rest.find('/');
  if (rest.substr(0, slash) != kToken) return 0;
  const std::string_view method = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  bot_api(world, method, content_type, query, request.body());
  return 0;
}
