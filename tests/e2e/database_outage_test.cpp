// The bot on PostgreSQL while the server is away (down, or the network to it cut), with users
// paying meanwhile: their checkouts are confirmed all the same, and their payments, which
// Telegram keeps delivering until the bot has stored them, are credited as soon as the server is
// back, not after a back-off grown long during the outage.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "host/tcp_proxy.hpp"
#include "support/scratch_postgres.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a back-off doubling from 1 s to leave the server unasked for long: its tries
// after a failure 1 s into the outage come 2, 4, 8 and 16 s into it, the last 6 s after the end,
// and after the first checkout's 10 s. Short enough to keep the test quick.
constexpr auto kOutage = 10s;
// How soon after the server is back the first payment must be credited.
constexpr auto kHealed = 2s;

class DatabaseOutageTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    boost::urls::url url = boost::urls::parse_uri(postgres_.url()).value();
    proxy_.emplace(io_.get_executor(),
                   asio::ip::tcp::endpoint(asio::ip::make_address(std::string(url.host())),
                                           static_cast<unsigned short>(url.port_number())));
    url.set_port_number(proxy_->port());
    loop_ = std::thread([this] { io_.run(); });
    std::vector<std::string> variables = environment();
    for (auto& variable : variables) {
      if (variable.starts_with("DATABASE_URL="))
        variable = "DATABASE_URL=" + std::string(url.buffer());
    }
    spawn_bot(variables);
    ASSERT_TRUE(wait_for_log("Polling for updates")) << bot_log();
  }
  void TearDown() override {
    BotTest::TearDown();
    on_loop([this] { proxy_.reset(); });
    guard_.reset();
    loop_.join();
  }

  template <class Action>
  void on_loop(Action action) {
    asio::post(io_, asio::use_future(std::move(action))).get();
  }

  std::int64_t credited(std::int64_t user) const {
    const auto rows = postgres_.query("SELECT count(*) FROM payments WHERE credited AND tg_id = " +
                                      std::to_string(user));
    return rows.empty() || rows[0].empty() ? 0 : std::stoll(rows[0][0]);
  }

  test_support::ScratchPostgres postgres_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::optional<host::testing::TcpProxy> proxy_;
  std::thread loop_;
};

TEST_F(DatabaseOutageTest, PaymentsDuringAnOutageAreAcceptedAndCreditedAsSoonAsItEnds) {
  const std::vector<std::int64_t> users{9101, 9102};
  std::vector<emulator::Message> invoices;
  for (const std::int64_t user : users) {
    add_user(user);
    const emulator::Message menu = open_stars_menu(user);
    invoices.push_back(choose_preset(user, menu.message_id, "stars_amount|500"));
  }

  // Nothing in hand when the server goes: a step caught by the outage would run again after it.
  ASSERT_TRUE(emulator_.wait_for(
      [&] {
        const auto rows = postgres_.query("SELECT count(*) FROM inbox WHERE state = 'pending'");
        return !rows.empty() && rows[0][0] == "0";
      },
      kWait));
  on_loop([this] { proxy_->stop(); });
  const auto outage_began = Clock::now();
  std::vector<emulator::PaymentResult> results(users.size());
  std::vector<std::thread> payers;
  for (std::size_t i = 0; i < users.size(); ++i) {
    // One early in the outage, when the bot has just lost the server, one late, when a
    // back-off that grows would be long.
    payers.emplace_back([&, i] {
      std::this_thread::sleep_until(outage_began + (i == 0 ? 1s : kOutage - 3s));
      results[i] = emulator_.pay_invoice(users[i], invoices[i].message_id);
    });
  }
  std::this_thread::sleep_until(outage_began + kOutage);
  on_loop([this] { proxy_->start(); });
  const auto outage_ended = Clock::now();
  for (auto& payer : payers) payer.join();
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_TRUE(results[i].ok) << "user " << users[i] << ": " << results[i].error << "\n"
                               << bot_log();
  }

  std::optional<Clock::duration> first_credit;
  const auto deadline = outage_ended + kWait;
  while (Clock::now() < deadline) {
    std::int64_t done = 0;
    for (const std::int64_t user : users) done += credited(user);
    if (done > 0 && !first_credit) first_credit = Clock::now() - outage_ended;
    if (done == static_cast<std::int64_t>(users.size())) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(first_credit) << "nothing credited after the outage\n" << bot_log();
  EXPECT_LT(*first_credit, kHealed)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*first_credit).count()
      << " ms after the server was back\n"
      << bot_log();
  for (const std::int64_t user : users) {
    EXPECT_EQ(credited(user), 1) << "user " << user;
    EXPECT_EQ(
        next_bot_message(user).text,
        "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.");
  }
}

}  // namespace
}  // namespace e2e
