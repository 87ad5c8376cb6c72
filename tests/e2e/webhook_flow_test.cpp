// The real bot process in webhook mode: it sets its webhook on the emulator when none is set,
// which then posts every update to it; a request that does not carry the bot's secret changes
// nothing. Several replicas serve one webhook with one secret; a webhook the bot did not set is
// moved only by the operator (`stars-bot webhook set|delete`).

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
#include "loopback.hpp"
#include "load_balancer.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::Contains;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t kUser = 5101;
const std::string kAllowedUpdates = R"(["message","callback_query","pre_checkout_query"])";
constexpr std::string_view kSecretAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";

class WebhookFlowTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
  }

  [[nodiscard]] std::string webhook_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hook";
  }

  // Starts the bot in webhook mode and waits until it receives.
  void start_webhook_bot(std::vector<std::string> variables) {
    spawn_bot(variables);
    if (!wait_for_log("started; receiving updates by webhook"))
      fail("the bot did not start receiving");
  }
  void start_webhook_bot() { start_webhook_bot(webhook_environment()); }

  // Another replica, beside the fixture's bot: its settings, with these (NAME=value) in place
  // of those of the same name; its database is its own.
  struct Replica {
    std::unique_ptr<ChildProcess> process;
    std::filesystem::path log;
    [[nodiscard]] std::string log_text() const { return read_file(log); }
  };
  Replica spawn_replica(const std::string& name, const std::vector<std::string>& overrides) {
    std::vector<std::string> variables =
        with(webhook_environment(),
             {"DATABASE_URL=sqlite:" + (directory_.path() / (name + ".db")).string()});
    variables = with(std::move(variables), overrides);
    Replica replica{.log = directory_.path() / (name + ".log")};
    replica.process =
        std::make_unique<ChildProcess>(std::vector<std::string>{STARS_BOT_PATH, "run"}, variables,
                                       directory_.path() / (name + ".out"), replica.log);
    return replica;
  }

  static std::vector<std::string> with(std::vector<std::string> variables,
                                       const std::vector<std::string>& overrides) {
    for (const auto& entry : overrides) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(variables, [&](const std::string& given) { return given.starts_with(name); });
      variables.push_back(entry);
    }
    return variables;
  }

  // `stars-bot webhook ...` with the bot's settings and these over them.
  CommandResult webhook_command(std::vector<std::string> arguments,
                                const std::vector<std::string>& overrides = {}) const {
    arguments.insert(arguments.begin(), {STARS_BOT_PATH, "webhook"});
    return run_command(arguments, with(environment(), overrides), directory_.path());
  }

  // `stars-bot webhook info` until its text has `text`; the last text.
  std::string info_once_it_shows(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string shown;
    do {
      shown = webhook_command({"info"}).out;
      if (shown.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return shown;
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
  ASSERT_GE(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "getMe");
  EXPECT_EQ(requests[1].method, "getWebhookInfo");
  EXPECT_EQ(requests[2].method, "getMyCommands");
  EXPECT_EQ(requests[3].method, "setMyCommands");
  EXPECT_EQ(requests[4].method, "setWebhook");
  const boost::json::object& set = requests[4].params;
  EXPECT_EQ(set.at("url").as_string(), webhook_url());
  EXPECT_EQ(set.at("allowed_updates"), boost::json::parse(kAllowedUpdates));
  const std::string secret = secret_token();
  EXPECT_EQ(secret.size(), 43u);  // the 256 bits of an HMAC-SHA256
  EXPECT_EQ(secret.find_first_not_of(kSecretAlphabet), std::string::npos) << secret;
  EXPECT_THAT(bot_log(), HasSubstr("No webhook was set; set it to " + webhook_url()));

  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  EXPECT_EQ(balance_of(kUser), "500.00");
  EXPECT_EQ(start(kUser).text, kWelcome + "500.00 ₽");
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());

  EXPECT_EQ(stop_bot(), 0) << bot_log();
  const std::string log = bot_log();
  EXPECT_THAT(log, HasSubstr("Bot stopped"));
  EXPECT_THAT(log, Not(HasSubstr(secret)));
  EXPECT_THAT(log, Not(HasSubstr(emulator_.options().token)));
  // The other replicas, and the next start, still serve it.
  EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
  EXPECT_THAT(webhook_command({"info"}).out, StartsWith("url: " + webhook_url() + "\n"));
}

// Two replicas behind nginx, each with its own port and database: the first one started sets
// the webhook, the second finds it set and leaves it, and both take Telegram's deliveries with
// the one secret.
TEST_F(WebhookFlowTest, TwoReplicasBehindOneUrlBothAnswerTelegram) {
  const std::uint16_t second_port = free_port();
  const LoadBalancer balancer(directory_.path(), {port_, second_port});
  const std::string shared_url = balancer.url("/hook");
  start_webhook_bot(with(webhook_environment(), {"WEBHOOK_URL=" + shared_url}));
  Replica second =
      spawn_replica("second", {"WEBHOOK_URL=" + shared_url,
                               "WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(second_port)});
  ASSERT_TRUE(wait_for_log(*second.process, second.log, "started; receiving updates by webhook"))
      << second.log_text();
  EXPECT_EQ(emulator_.requests("setWebhook").size(), 1u);
  EXPECT_THAT(second.log_text(), HasSubstr("The webhook is already set to " + shared_url));

  // nginx passes the deliveries to the replicas in turn; a 401 it would pass back to Telegram.
  for (const std::int64_t user : {6101, 6102, 6103, 6104}) {
    add_user(user);
    EXPECT_EQ(start(user).text, kWelcome + "0.00 ₽");
  }
  const std::vector<std::string> passed = balancer.passed();
  EXPECT_THAT(passed, Each(StartsWith("200 ")));
  for (const std::uint16_t port : {port_, second_port}) {
    EXPECT_THAT(passed, Contains("200 127.0.0.1:" + std::to_string(port))) << "port " << port;
  }
  for (const std::string& log : {bot_log(), second.log_text()}) {
    EXPECT_THAT(log, Not(HasSubstr(secret_token())));
  }
}

TEST_F(WebhookFlowTest, AReplicaForAnotherUrlRefusesAndLeavesTheWebhook) {
  start_webhook_bot();
  const std::uint16_t other_port = free_port();
  const std::string other_url = "http://127.0.0.1:" + std::to_string(other_port) + "/other";
  Replica other =
      spawn_replica("other", {"WEBHOOK_URL=" + other_url,
                              "WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(other_port)});
  EXPECT_EQ(other.process->wait_exit(kWait), 2);
  const std::string log = other.log_text();
  EXPECT_THAT(log, HasSubstr("Telegram delivers the updates to " + webhook_url()));
  EXPECT_THAT(log, HasSubstr("`stars-bot webhook set " + other_url + "`"));
  EXPECT_THAT(log, HasSubstr("`stars-bot webhook delete`"));
  EXPECT_EQ(emulator_.requests("setWebhook").size(), 1u);
  EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
  EXPECT_EQ(start(kUser).text, kWelcome + "0.00 ₽");  // the first one still serves it
}

TEST_F(WebhookFlowTest, PollingRefusesWhileAWebhookIsSetUnlessToldToDeleteIt) {
  ASSERT_EQ(webhook_command({"set", webhook_url()}).exit_code, 0);
  spawn_bot(environment());
  EXPECT_EQ(bot_->wait_exit(kWait), 2);
  EXPECT_THAT(bot_log(), HasSubstr("a webhook is set (" + webhook_url() + ")"));
  EXPECT_THAT(bot_log(), HasSubstr("`stars-bot run --delete-webhook`"));
  EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());

  start_bot({}, {"--delete-webhook"});
  EXPECT_EQ(emulator_.requests("deleteWebhook").size(), 1u);
  EXPECT_THAT(bot_log(), HasSubstr("Deleted the webhook to " + webhook_url()));
  EXPECT_EQ(start(kUser).text, kWelcome + "0.00 ₽");
  EXPECT_EQ(stop_bot(), 0) << bot_log();
}

// set, info and delete against Telegram; `run` then serves the webhook `set` registered, with
// the same secret. No output shows the secret.
TEST_F(WebhookFlowTest, WebhookCommandsSetShowAndDeleteIt) {
  std::vector<CommandResult> outputs;
  const auto command = [&](std::vector<std::string> arguments) {
    outputs.push_back(webhook_command(std::move(arguments)));
    return outputs.back();
  };
  EXPECT_THAT(command({"info"}).out, StartsWith("url: none"));

  // A URL `run` would refuse is refused here too, before Telegram is asked.
  const CommandResult plain = command({"set", "http://bot.example.org/hook"});
  EXPECT_EQ(plain.exit_code, 2);
  EXPECT_THAT(plain.err, StartsWith("stars-bot: URL must be an https:// URL"));
  EXPECT_TRUE(emulator_.requests("setWebhook").empty());

  const CommandResult set =
      command({"set", webhook_url(), "--max-connections", "7", "--drop-pending-updates"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_THAT(set.out, HasSubstr("The webhook is set to " + webhook_url()));
  const auto set_requests = emulator_.requests("setWebhook");
  ASSERT_EQ(set_requests.size(), 1u);
  const boost::json::object& sent = set_requests.front().params;
  EXPECT_EQ(sent.at("url").as_string(), webhook_url());
  EXPECT_EQ(sent.at("max_connections"), 7);
  EXPECT_EQ(sent.at("drop_pending_updates"), true);
  EXPECT_EQ(sent.at("allowed_updates"), boost::json::parse(kAllowedUpdates));
  const std::string secret = secret_token();
  EXPECT_EQ(secret.size(), 43u);

  const std::string info = command({"info"}).out;
  EXPECT_THAT(info, HasSubstr("url: " + webhook_url() + "\n"));
  EXPECT_THAT(info, HasSubstr("pending_update_count: 0\n"));
  EXPECT_THAT(info, HasSubstr("last_error: none\n"));
  EXPECT_THAT(info, HasSubstr("max_connections: 7\n"));
  EXPECT_THAT(info, HasSubstr("allowed_updates: message, callback_query, pre_checkout_query\n"));

  // Nothing listens yet: Telegram's delivery fails, and info tells when and why.
  emulator_.send_text(kUser, "/start");
  const std::string failing = info_once_it_shows("last_error: 2");
  EXPECT_THAT(failing, HasSubstr("pending_update_count: 1\n"));
  EXPECT_THAT(failing, HasSubstr(" UTC: "));
  outputs.push_back({.out = failing});

  // The bot started on that URL leaves the webhook as set, and answers with the secret `set` gave.
  start_webhook_bot();
  EXPECT_THAT(bot_log(), HasSubstr("The webhook is already set to " + webhook_url()));
  const emulator::Message welcome = next_bot_message(kUser);
  EXPECT_THAT(welcome.text, ::testing::Optional(StartsWith(kWelcome)));
  EXPECT_EQ(emulator_.requests("setWebhook").size(), 1u);
  EXPECT_EQ(stop_bot(), 0) << bot_log();

  const CommandResult removed = command({"delete", "--drop-pending-updates"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(emulator_.requests("deleteWebhook").at(0).params.at("drop_pending_updates"), true);
  EXPECT_THAT(command({"info"}).out, StartsWith("url: none"));

  for (const CommandResult& output : outputs) {
    EXPECT_THAT(output.out + output.err, Not(HasSubstr(secret)));
    EXPECT_THAT(output.out + output.err, Not(HasSubstr(emulator_.options().token)));
  }
  EXPECT_THAT(bot_log() + read_file(directory_.path() / "bot.out"), Not(HasSubstr(secret)));
}

// WEBHOOK_SECRET given: `set` registers it and `run` serves with it; neither shows it, nor does
// a refusal of a bad one.
TEST_F(WebhookFlowTest, AConfiguredSecretIsUsedAndNeverShown) {
  const std::string configured = "fleet-Secret_0123456789";
  const std::string setting = "WEBHOOK_SECRET=" + configured;
  const CommandResult set = webhook_command({"set", webhook_url()}, {setting});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(secret_token(), configured);

  start_webhook_bot(with(webhook_environment(), {setting}));
  EXPECT_EQ(start(kUser).text, kWelcome + "0.00 ₽");
  EXPECT_EQ(stop_bot(), 0) << bot_log();
  const CommandResult info = webhook_command({"info"}, {setting});
  const CommandResult bad = webhook_command({"info"}, {"WEBHOOK_SECRET=" + configured + "+"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_THAT(bad.err, HasSubstr("WEBHOOK_SECRET must be"));

  for (const CommandResult& output : {set, info, bad}) {
    EXPECT_THAT(output.out + output.err, Not(HasSubstr(configured)));
  }
  EXPECT_THAT(bot_log() + read_file(directory_.path() / "bot.out"), Not(HasSubstr(configured)));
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
    EXPECT_EQ(post_webhook(port_, *body, wrong_secret), 401u);
    EXPECT_EQ(post_webhook(port_, *body, std::nullopt), 401u);
  }

  // The next real update is answered as if nothing had come in between.
  start(kUser);
  EXPECT_EQ(emulator_.messages(kUser).size(), messages_before + 2);
  EXPECT_EQ(balance_of(kUser), "0.00");
  EXPECT_EQ(stars_bot({"payments"}).out, "");
  EXPECT_TRUE(bot_->running());
}

TEST_F(WebhookFlowTest, StartFailuresEndRunBeforeSetWebhook) {
  {
    SCOPED_TRACE("refused token");
    spawn_bot(webhook_environment("424242:WRONG-secret"));
    EXPECT_EQ(bot_->wait_exit(kWait), 2) << "a setting to fix";
    EXPECT_THAT(bot_log(), HasSubstr("the bot token was refused by Telegram (Unauthorized: "
                                     "invalid token specified)"));
  }
  {
    SCOPED_TRACE("listen port taken");
    asio::io_context io;
    const tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    spawn_bot(webhook_environment());
    // Restarted: the instance before may still be letting the port go.
    EXPECT_EQ(bot_->wait_exit(kWait), 1);
    EXPECT_THAT(bot_log(), HasSubstr("WEBHOOK_LISTEN: cannot listen on 127.0.0.1:" +
                                     std::to_string(port_) + ": Address already in use"));
  }
  // Telegram keeps delivering wherever the webhook pointed before.
  EXPECT_TRUE(emulator_.requests("setWebhook").empty());
}

}  // namespace
}  // namespace e2e
