// The real bot process in webhook mode: it sets its webhook on the emulator, which then posts
// every update to it; a request that does not carry the bot's secret changes nothing.

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::int64_t kUser = 5101;

// A port nobody listens on now, for the bot to listen on.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Posts to the bot's webhook directly, as someone other than Telegram would; gives the status.
unsigned post_to_bot(std::uint16_t port, const std::string& body,
                     const std::optional<std::string>& secret) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, "/hook", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (secret) request.set("X-Telegram-Bot-Api-Secret-Token", *secret);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response.result_int();
}

class WebhookFlowTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
  }

  [[nodiscard]] std::string webhook_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hook";
  }

  // Starts the bot in webhook mode and waits until it set its webhook.
  void start_webhook_bot() {
    spawn_bot(webhook_environment());
    const bool set = emulator_.wait_for(
        [&] { return !emulator_.requests("setWebhook").empty() || !bot_->running(); }, kWait);
    if (!set || !bot_->running()) fail("the bot did not set its webhook");
  }

  [[nodiscard]] std::string secret_token() const {
    const auto set = emulator_.requests("setWebhook");
    if (set.empty()) return {};
    const auto* secret = set.front().params.if_contains("secret_token");
    return secret != nullptr && secret->is_string() ? std::string(secret->as_string()) : "";
  }

  [[nodiscard]] std::vector<std::string> webhook_environment(
      std::optional<std::string> token = std::nullopt) const {
    std::vector<std::string> variables = environment(std::move(token));
    variables.push_back("WEBHOOK_URL=" + webhook_url());
    variables.push_back("WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(port_));
    return variables;
  }

  std::uint16_t port_ = free_port();
};

TEST_F(WebhookFlowTest, WholeTopUpArrivesByWebhook) {
  start_webhook_bot();
  const auto requests = emulator_.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "getMe");
  EXPECT_EQ(requests[1].method, "setWebhook");
  const boost::json::object& set = requests[1].params;
  EXPECT_EQ(set.at("url").as_string(), webhook_url());
  EXPECT_EQ(set.at("allowed_updates"),
            boost::json::parse(R"(["message","callback_query","pre_checkout_query"])"));
  const std::string secret = secret_token();
  EXPECT_GE(secret.size(), 32u);
  EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789_-"),
            std::string::npos)
      << secret;

  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  EXPECT_EQ(next_bot_message(kUser).text,
            "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_EQ(start(kUser).text, kWelcome + "500.00 ₽");
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());

  EXPECT_EQ(stop_bot(), 0) << bot_log();
  const std::string log = bot_log();
  EXPECT_THAT(log, HasSubstr("Bot stopped"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, Not(HasSubstr(emulator_.options().token)));
}

TEST_F(WebhookFlowTest, RequestWithoutTheSecretIs401AndChangesNothing) {
  start_webhook_bot();
  start(kUser);  // stores the user with a balance of 0
  const std::size_t messages_before = emulator_.messages(kUser).size();

  // A forged payment of 1000 Stars and a forged /start.
  const std::string forged_payment = R"({"update_id": 900001, "message": {
      "message_id": 9001, "date": 1717000000,
      "chat": {"id": 5101, "type": "private"},
      "from": {"id": 5101, "is_bot": false, "first_name": "User5101"},
      "successful_payment": {"currency": "XTR", "total_amount": 1000,
                             "invoice_payload": "2000_stars",
                             "telegram_payment_charge_id": "forged-charge",
                             "provider_payment_charge_id": ""}}})";
  const std::string forged_start = R"({"update_id": 900002, "message": {
      "message_id": 9002, "date": 1717000000, "text": "/start",
      "chat": {"id": 5101, "type": "private"},
      "from": {"id": 5101, "is_bot": false, "first_name": "User5101"}}})";
  const std::string wrong_secret(secret_token().size(), 'A');
  for (const auto* body : {&forged_payment, &forged_start}) {
    EXPECT_EQ(post_to_bot(port_, *body, wrong_secret), 401u);
    EXPECT_EQ(post_to_bot(port_, *body, std::nullopt), 401u);
  }

  // The next real update is answered as if nothing had come in between.
  start(kUser);
  EXPECT_EQ(emulator_.messages(kUser).size(), messages_before + 2);
  EXPECT_EQ(balance_of(kUser), "0.00");
  EXPECT_EQ(stars_bot({"payments"}).out, "");
  EXPECT_TRUE(bot_->running());
}

TEST_F(WebhookFlowTest, StartFailuresEndRunWithExitCodeOneBeforeSetWebhook) {
  {
    SCOPED_TRACE("refused token");
    spawn_bot(webhook_environment("424242:WRONG-secret"));
    EXPECT_EQ(bot_->wait_exit(kWait), 1);
    EXPECT_THAT(bot_log(), HasSubstr("the bot token was refused by Telegram (Unauthorized: "
                                     "invalid token specified)"));
  }
  {
    SCOPED_TRACE("listen port taken");
    asio::io_context io;
    const tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    spawn_bot(webhook_environment());
    EXPECT_EQ(bot_->wait_exit(kWait), 1);
    EXPECT_THAT(bot_log(), HasSubstr("cannot listen for the webhook on 127.0.0.1"));
  }
  // Telegram keeps delivering wherever the webhook pointed before.
  EXPECT_TRUE(emulator_.requests("setWebhook").empty());
}

}  // namespace
}  // namespace e2e
