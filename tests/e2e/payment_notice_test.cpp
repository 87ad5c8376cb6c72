// The notice of a payment reaches its payer once, while the bot runs, whatever happened to the
// credit on the way: here PostgreSQL commits the credit (and its notice) and the answer to the
// COMMIT is lost with the connection, so the bot cannot know that it credited.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ledger_fixture.hpp"
#include "tcp_proxy.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

// A TcpProxy in front of the test's PostgreSQL, on an event loop of its own; every call is carried
// out on that loop.
class ProxiedPostgres {
public:
  explicit ProxiedPostgres(const std::string& url) : url_(url), guard_(io_.get_executor()) {
    thread_ = std::jthread([this] { io_.run(); });
    on_loop([&] { proxy_.emplace(io_.get_executor(), server_endpoint()); });
  }
  ~ProxiedPostgres() {
    on_loop([&] { proxy_.reset(); });
    guard_.reset();
  }
  ProxiedPostgres(const ProxiedPostgres&) = delete;
  ProxiedPostgres& operator=(const ProxiedPostgres&) = delete;

  // The database's URL with the proxy in the server's place.
  [[nodiscard]] std::string url() const {
    std::uint16_t port = 0;
    const_cast<ProxiedPostgres*>(this)->on_loop([&] { port = proxy_->port(); });
    const auto [start, end] = authority();
    return url_.substr(0, start) + user_part() + "127.0.0.1:" + std::to_string(port) +
           url_.substr(end);
  }
  void lose_commit_answer_after(const std::string& marker) {
    on_loop([&] { proxy_->lose_commit_answer_after(marker); });
  }
  bool commit_answer_lost() {
    bool lost = false;
    on_loop([&] { lost = proxy_->commit_answer_lost(); });
    return lost;
  }

private:
  void on_loop(const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(io_, [&] {
      work();
      done.set_value();
    });
    done.get_future().get();
  }

  // Where "user@host:port" sits in postgresql://user@host:port/database.
  [[nodiscard]] std::pair<std::size_t, std::size_t> authority() const {
    const std::size_t start = url_.find("://") + 3;
    return {start, url_.find('/', start)};
  }
  [[nodiscard]] std::string user_part() const {
    const auto [start, end] = authority();
    const std::size_t at = url_.rfind('@', end);
    return at == std::string::npos || at < start ? std::string()
                                                 : url_.substr(start, at + 1 - start);
  }
  [[nodiscard]] asio::ip::tcp::endpoint server_endpoint() const {
    const auto [start, end] = authority();
    const std::size_t at = url_.rfind('@', end);
    const std::size_t host = at == std::string::npos || at < start ? start : at + 1;
    const std::size_t colon = url_.rfind(':', end);
    const std::string port =
        colon > host && colon < end ? url_.substr(colon + 1, end - colon - 1) : "5432";
    const std::string address =
        url_.substr(host, (colon > host && colon < end ? colon : end) - host);
    return {asio::ip::make_address(address == "localhost" ? "127.0.0.1" : address),
            static_cast<std::uint16_t>(std::stoi(port))};
  }

  std::string url_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<host::testing::TcpProxy> proxy_;
  std::jthread thread_;
};

class LostCommitTest : public LedgerTest {};

TEST_P(LostCommitTest, TheNoticeOfACreditWhoseCommitAnswerWasLostArrivesWhileTheBotRuns) {
  ProxiedPostgres proxied(database_url());
  std::vector<std::string> variables = ledger_environment();
  for (auto& variable : variables) {
    if (variable.starts_with("DATABASE_URL=")) variable = "DATABASE_URL=" + proxied.url();
  }
  const std::size_t polls_before = emulator_.requests("getUpdates").size();
  spawn_bot(variables);
  ASSERT_TRUE(emulator_.wait_for(
      [&] { return emulator_.requests("getUpdates").size() > polls_before || !bot_->running(); },
      kWait));
  ASSERT_TRUE(bot_->running()) << bot_log();

  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  // The credit's transaction marks the payment credited; the answer to its COMMIT goes missing.
  proxied.lose_commit_answer_after("SET credited = true");
  const emulator::PaymentResult payment = emulator_.pay_invoice(kUser, invoice.message_id);
  ASSERT_TRUE(payment.ok) << payment.error;

  EXPECT_TRUE(emulator_.wait_for([&] { return !bot_texts(kPaymentNotice).empty(); }, kWait))
      << "no notice while the bot runs\n"
      << bot_log();
  EXPECT_TRUE(proxied.commit_answer_lost()) << "the fault did not happen\n" << bot_log();
  EXPECT_TRUE(bot_->running());
  EXPECT_EQ(balance(), "500.00");
  ASSERT_EQ(stop_bot(), 0) << bot_log();
  EXPECT_EQ(
      bot_texts(kPaymentNotice),
      std::vector<std::string>{
          "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽."});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM payments WHERE credited"), "1");
  EXPECT_THAT(bot_log(), HasSubstr("credited before; delivered again, skipped"));
}

INSTANTIATE_TEST_SUITE_P(Postgres, LostCommitTest, ::testing::Values(LedgerEngine::postgresql),
                         ledger_engine_name);

}  // namespace
}  // namespace e2e
