// The bot's /metrics and /healthz (METRICS_LISTEN) with the real bot process: a top-up moves the
// counters by what it did, read with Prometheus's own text parser (read_metrics.py), the health
// turns 503, with its reason, once Telegram stops answering, and clients that hold connections
// without asking anything do not keep a probe out.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "loopback.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kUser = 6001;

using Samples = std::map<std::string, double>;

class MetricsTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    add_user(kUser);
    metrics_port_ = free_port();
    start_bot({"METRICS_LISTEN=" + std::to_string(metrics_port_)});  // a bare port: loopback
  }

  // The samples of one scrape, as Prometheus's parser reads them.
  Samples scrape() {
    const HttpAnswer answer = http_get(metrics_port_, "/metrics");
    if (answer.status != 200) fail("/metrics answered " + std::to_string(answer.status));
    const auto file = directory_.path() / "scrape.txt";
    {
      std::ofstream out(file);
      out << answer.body;
    }
    const CommandResult parsed = run_command(
        {"/usr/bin/python3", READ_METRICS_SCRIPT, file.string()}, {}, directory_.path());
    if (parsed.exit_code != 0) fail("the Prometheus parser refused the scrape: " + parsed.err);
    Samples samples;
    const boost::json::value read = boost::json::parse(parsed.out);
    for (const auto& [name, value] : read.as_object()) {
      samples[std::string(name)] = value.to_number<double>();
    }
    return samples;
  }

  // A scrape once `done` holds for it (the counters of a handler move after its last call).
  Samples scrape_until(const std::function<bool(const Samples&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      Samples samples = scrape();
      if (done(samples) || std::chrono::steady_clock::now() > deadline) return samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  static double value(const Samples& samples, const std::string& name) {
    const auto found = samples.find(name);
    return found == samples.end() ? 0.0 : found->second;
  }

  std::uint16_t metrics_port_ = 0;
};

TEST_F(MetricsTest, ATopUpMovesTheCountersByWhatItDid) {
  const Samples before = scrape();
  const std::size_t callbacks_answered_before = emulator_.requests("answerCallbackQuery").size();
  // The families a dashboard needs are there before anything happened.
  for (const std::string name :
       {"stars_bot_payments_credited_total", "stars_bot_inbox_oldest_pending_age_seconds",
        "stars_bot_inbox_entries{state=\"pending\"}", "stars_bot_api_connections_opened_total",
        "stars_bot_database_transaction_seconds_count",
        "stars_bot_updates_handled_total{kind=\"pre_checkout_query\",outcome=\"handled\"}"}) {
    EXPECT_TRUE(before.contains(name)) << name;
  }

  // /start, "pay", "pay_stars", the 500 ₽ preset, the payment.
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const std::int64_t stars = invoice.invoice->total_amount;
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;
  next_bot_message(kUser);  // the notice

  const std::string handled_messages =
      "stars_bot_updates_handled_total{kind=\"message\",outcome=\"handled\"}";
  const auto inbox_entries = [](const Samples& samples) {
    return value(samples, "stars_bot_inbox_entries{state=\"done\"}") +
           value(samples, "stars_bot_inbox_entries{state=\"pending\"}");
  };
  // The inbox's counts may be a second older than the counters.
  const Samples after = scrape_until([&](const Samples& samples) {
    return value(samples, handled_messages) - value(before, handled_messages) >= 2 &&
           inbox_entries(samples) >= 6;
  });
  const auto moved = [&](const std::string& name) {
    return value(after, name) - value(before, name);
  };

  EXPECT_EQ(moved("stars_bot_payments_credited_total"), 1);
  EXPECT_EQ(moved("stars_bot_payments_credited_rub_total"), 500);
  EXPECT_EQ(moved("stars_bot_payments_credited_stars_total"), static_cast<double>(stars));
  EXPECT_GT(stars, 0);
  EXPECT_EQ(moved("stars_bot_payments_refunded_total"), 0);

  // The message /start and the payment's, three presses, one pre-checkout query.
  EXPECT_EQ(moved("stars_bot_updates_received_total{kind=\"message\"}"), 2);
  EXPECT_EQ(moved("stars_bot_updates_received_total{kind=\"callback_query\"}"), 3);
  EXPECT_EQ(moved("stars_bot_updates_received_total{kind=\"pre_checkout_query\"}"), 1);
  EXPECT_EQ(moved(handled_messages), 2);
  EXPECT_EQ(moved("stars_bot_updates_handled_total{kind=\"callback_query\",outcome=\"handled\"}"),
            3);
  EXPECT_EQ(
      moved("stars_bot_updates_handled_total{kind=\"pre_checkout_query\",outcome=\"handled\"}"), 1);
  EXPECT_EQ(moved("stars_bot_updates_handled_total{kind=\"message\",outcome=\"failed\"}"), 0);
  EXPECT_EQ(moved("stars_bot_update_handler_seconds_count{kind=\"callback_query\"}"), 3);
  EXPECT_EQ(moved("stars_bot_update_handler_seconds_bucket{kind=\"callback_query\",le=\"+Inf\"}"),
            3);

  // The calls the bot made for it, each answered once.
  EXPECT_EQ(moved("stars_bot_api_calls_total{method=\"sendInvoice\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(moved("stars_bot_api_calls_total{method=\"answerPreCheckoutQuery\",outcome=\"ok\"}"),
            1);
  EXPECT_EQ(moved("stars_bot_api_calls_total{method=\"answerCallbackQuery\",outcome=\"ok\"}"),
            static_cast<double>(emulator_.requests("answerCallbackQuery").size() -
                                callbacks_answered_before));
  EXPECT_GE(moved("stars_bot_api_calls_total{method=\"getUpdates\",outcome=\"ok\"}"), 1);
  EXPECT_EQ(value(after, "stars_bot_api_calls_total{method=\"sendInvoice\",outcome=\"no_answer\"}"),
            0);
  EXPECT_GE(value(after, "stars_bot_api_connections_opened_total"), 1);

  EXPECT_GT(moved("stars_bot_database_transaction_seconds_count"), 0);
  EXPECT_EQ(value(after, "stars_bot_inbox_entries{state=\"failed\"}"), 0);
  EXPECT_GE(inbox_entries(after), 6);
}

TEST_F(MetricsTest, ARefundIsCountedOnceThoughTelegramDeliversItTwice) {
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok && payment.telegram_payment_charge_id) << payment.error;
  const std::string charge = *payment.telegram_payment_charge_id;
  next_bot_message(kUser);  // the notice
  const Samples before = scrape();

  emulator_.refund_outside(kUser, charge);
  next_bot_message(kUser);  // the refund's notice
  emulator_.inject_raw_update(fmt::format(
      R"({{"message":{{"message_id":9000,"date":1766300000,"chat":{{"id":{0},"type":"private"}},)"
      R"("from":{{"id":{0},"is_bot":false,"first_name":"User{0}"}},"refunded_payment":)"
      R"({{"currency":"XTR","total_amount":{1},"invoice_payload":"{2}",)"
      R"("telegram_payment_charge_id":"{3}"}}}}}})",
      kUser, invoice.invoice->total_amount, invoice.invoice->payload, charge));
  ASSERT_TRUE(wait_for_log("The refund of payment " + charge + " is in the ledger already"))
      << bot_log();

  const std::string handled_messages =
      "stars_bot_updates_handled_total{kind=\"message\",outcome=\"handled\"}";
  const Samples after = scrape_until([&](const Samples& samples) {
    return value(samples, handled_messages) - value(before, handled_messages) >= 2;
  });
  const auto moved = [&](const std::string& name) {
    return value(after, name) - value(before, name);
  };
  EXPECT_EQ(moved("stars_bot_payments_refunded_total"), 1);
  EXPECT_EQ(moved("stars_bot_payments_refunded_rub_total"), 500);
  EXPECT_EQ(moved("stars_bot_payments_refunded_stars_total"),
            static_cast<double>(invoice.invoice->total_amount));
  EXPECT_EQ(moved("stars_bot_payments_credited_total"), 0);
}

TEST_F(MetricsTest, HealthIsOkUntilTelegramStopsAnswering) {
  const HttpAnswer healthy = http_get(metrics_port_, "/healthz");
  EXPECT_EQ(healthy.status, 200u);
  EXPECT_EQ(healthy.body, "ok\n");
  EXPECT_EQ(http_get(metrics_port_, "/elsewhere").status, 404u);
  EXPECT_EQ(post_webhook(metrics_port_, "{}", std::nullopt), 405u) << "it only reads";

  emulator_.stop();
  HttpAnswer cut_off;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cut_off = http_get(metrics_port_, "/healthz");
  } while (cut_off.status == 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(cut_off.status, 503u);
  EXPECT_THAT(cut_off.body, StartsWith("the Bot API did not answer getUpdates "));
  EXPECT_EQ(cut_off.body.find('\n'), cut_off.body.size() - 1) << "one line: " << cut_off.body;

  // The failed exchanges are counted too.
  const HttpAnswer metrics = http_get(metrics_port_, "/metrics");
  EXPECT_THAT(metrics.body,
              HasSubstr("stars_bot_api_calls_total{method=\"getUpdates\",outcome=\"no_answer\"} "));
}

TEST_F(MetricsTest, ClientsThatSendNothingDoNotKeepTheHealthCheckOut) {
  // More silent connections than the server keeps, each held open without a request, as a
  // stuck scraper or a flood would.
  asio::io_context io;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 40; ++i) {
    silent.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), metrics_port_});
  }

  int answered = 0;
  std::string failures;
  for (int probe = 0; probe < 20; ++probe) {
    try {
      const HttpAnswer health = http_get(metrics_port_, "/healthz");
      if (health.status == 200) ++answered;
    } catch (const std::exception& error) {
      failures += std::string(error.what()) + "\n";
    }
  }
  EXPECT_EQ(answered, 20) << failures;
}

}  // namespace
}  // namespace e2e
