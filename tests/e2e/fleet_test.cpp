// Three bot processes behind nginx on one PostgreSQL and one Redis, the emulator delivering by
// webhook, as an operator runs a bot that outgrew one process: every payment is credited once,
// a chat's answers come in the order of its actions, and a conversation moves from one process
// to the next, while processes are stopped, killed and started again under load.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "load_balancer.hpp"
#include "loopback.hpp"
#include "support/scratch_postgres.hpp"
#include "support/test_servers.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kReplicas = 3;
constexpr const char* kSecret = "fleet-test-secret_0123456789";
const std::string kPaid500 =
    "✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽.";
// The answers to a typed text that is no amount ('x') and to an amount below one Star ('0'),
// both given without leaving the amount entry: a run of them shows each reply's order.
const std::string kNotAnAmount = "Некорректная сумма. Пожалуйста, введите сумму еще раз:";
const std::string kTooSmall = "Сумма должна быть больше ";

// A bot id of this test's own, so that its conversations in the shared Redis are its own.
emulator::EmulatorOptions fleet_options() {
  static std::atomic<int> counter{0};
  emulator::EmulatorOptions options;
  options.bot_user_id = 700000 + static_cast<std::int64_t>(::getpid() % 10000) * 10 + ++counter;
  options.token = std::to_string(options.bot_user_id) + ":FLEET-TOKEN";
  return options;
}

class FleetTest : public BotTest {
protected:
  // Each process's webhook port is held here and handed to it at each start, so that it stays
  // the same for nginx across restarts and no other process can take it; between runs it
  // refuses connections, as a stopped process's port does.
  FleetTest() : BotTest(fleet_options()) {
    for (int i = 0; i < kReplicas; ++i) {
      held_ports_.push_back(std::make_unique<HeldPort>());
      held_ports_.back()->stop_listening();
      ports_.push_back(held_ports_.back()->port());
    }
  }

  void SetUp() override {
    BotTest::SetUp();
    redis_ = stars::testing::required_test_server_url("STARS_TEST_REDIS_URL");
    balancer_ = std::make_unique<LoadBalancer>(directory_.path(), ports_);
    for (int i = 0; i < kReplicas; ++i) start_replica(i);
  }
  void TearDown() override {
    replicas_.clear();
    balancer_.reset();
    BotTest::TearDown();
  }

  [[nodiscard]] std::vector<std::string> replica_environment(int replica) const {
    return {
        "BOT_TOKEN=" + emulator_.options().token,
        // Each process calls Telegram by a path of its own, so that its calls can be told apart.
        "BOT_API_URL=" + emulator_.base_url() + "/via/r" + std::to_string(replica),
        "DATABASE_URL=" + postgres_.url(), "REDIS_URL=" + redis_,
        "WEBHOOK_URL=" + balancer_->url("/hook"),
        "WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(ports_[replica]),  // handed over
        std::string("WEBHOOK_SECRET=") + kSecret, "LOG_LEVEL=debug"};
  }

  [[nodiscard]] std::filesystem::path replica_log(int replica, int start) const {
    return directory_.path() /
           ("r" + std::to_string(replica) + "-" + std::to_string(start) + ".log");
  }

  void start_replica(int replica) {
    const int start = ++starts_[replica];
    held_ports_[replica]->listen();
    replicas_[replica] = std::make_unique<ChildProcess>(
        std::vector<std::string>{STARS_BOT_PATH, "run"}, replica_environment(replica),
        directory_.path() / ("r" + std::to_string(replica) + ".out"), replica_log(replica, start),
        held_ports_[replica]->socket());
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read_file(replica_log(replica, start)).find("The webhook listens on port") ==
           std::string::npos) {
      if (!replicas_[replica]->running() || std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("replica " + std::to_string(replica) + " did not start:\n" +
                                 read_file(replica_log(replica, start)));
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  // SIGTERM, as systemd stops a process; gives its exit code.
  std::optional<int> stop_replica(int replica) {
    replicas_[replica]->send_signal(SIGTERM);
    // The process stops accepting; the port it was handed, shared with this test, too.
    held_ports_[replica]->stop_listening();
    return replicas_[replica]->wait_exit(15s);
  }

  // The process that made the latest call of `method` for `chat`.
  int caller_of_latest(const std::string& method, std::int64_t chat) const {
    const auto calls = emulator_.requests(method);
    for (auto call = calls.rbegin(); call != calls.rend(); ++call) {
      const auto* id = call->params.if_contains("chat_id");
      if (id != nullptr && ((id->is_int64() && id->as_int64() == chat) ||
                            (id->is_string() && id->as_string() == std::to_string(chat)))) {
        return std::stoi(call->via.substr(1));
      }
    }
    return -1;
  }

  [[nodiscard]] std::string logs_for_failure() const override { return all_logs(); }

  [[nodiscard]] std::string all_logs() const {
    std::string logs;
    for (const auto& [replica, starts] : starts_) {
      for (int start = 1; start <= starts; ++start) {
        logs += "--- replica " + std::to_string(replica) + " start " + std::to_string(start) +
                " ---\n" + read_file(replica_log(replica, start));
      }
    }
    return logs;
  }

  std::int64_t sql_number(const std::string& sql) const {
    const auto rows = postgres_.query(sql);
    return rows.empty() || rows[0].empty() || rows[0][0].empty() ? 0 : std::stoll(rows[0][0]);
  }

  // Payments recorded more than once for one charge id, and balances that differ from the sum
  // of their user's payments.
  void expect_ledger_sound() const {
    EXPECT_EQ(sql_number("SELECT count(*) FROM (SELECT telegram_payment_charge_id FROM payments "
                         "GROUP BY 1 HAVING count(*) > 1) twice"),
              0);
    EXPECT_EQ(
        sql_number(
            "SELECT count(*) FROM balances b WHERE b.balance_minor <> "
            "(SELECT coalesce(sum(amount_minor), 0) FROM payments p WHERE p.tg_id = b.tg_id)"),
        0);
  }

  void expect_no_401() const {
    for (const auto& line : balancer_->passed()) EXPECT_FALSE(line.starts_with("401")) << line;
  }

  test_support::ScratchPostgres postgres_;
  std::string redis_;
  std::vector<std::unique_ptr<HeldPort>> held_ports_;
  std::vector<std::uint16_t> ports_;
  std::unique_ptr<LoadBalancer> balancer_;
  std::map<int, std::unique_ptr<ChildProcess>> replicas_;
  std::map<int, int> starts_;
};

TEST_F(FleetTest, FiftyUsersPayWhileProcessesStopAndStartAndTheDatabaseDropsConnections) {
  constexpr int kUsers = 50;
  constexpr int kThreads = 10;
  constexpr int kTries = 3;
  for (int user = 0; user < kUsers; ++user) add_user(8000 + user);

  // A handler that the database failed midway runs again from its start, and what it had shown
  // before stays on screen: a user whose step was caught by the fault begins the top-up again,
  // as a person would. What must hold whatever the timing is the ledger.
  std::mutex mutex;
  std::vector<std::string> failures;
  std::map<std::int64_t, int> paid;  // user -> payments Telegram completed
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (std::int64_t user = 8000 + thread; user < 8000 + kUsers; user += kThreads) {
        std::string last_failure;
        for (int attempt = 0; attempt < kTries; ++attempt) {
          try {
            const emulator::Message menu = open_stars_menu(user);
            const emulator::Message invoice =
                choose_preset(user, menu.message_id, "stars_amount|500");
            const emulator::PaymentResult payment = emulator_.pay_invoice(user, invoice.message_id);
            if (!payment.ok) throw std::runtime_error("payment refused: " + payment.error);
            {
              std::lock_guard lock(mutex);
              ++paid[user];
            }
            const bool told = emulator_.wait_for(
                [&] {
                  for (const auto& message : emulator_.messages(user)) {
                    if (message.text == kPaid500) return true;
                  }
                  return false;
                },
                kWait);
            if (!told) throw std::runtime_error("paid, and never told");
            last_failure.clear();
            break;
          } catch (const std::exception& error) {
            last_failure = error.what();
            // The update the fault interrupted runs again a second later: the chat settles first.
            std::this_thread::sleep_for(3s);
          }
        }
        if (!last_failure.empty()) {
          std::lock_guard lock(mutex);
          failures.push_back("user " + std::to_string(user) + ": " + last_failure);
        }
        ++done;
      }
    });
  }
  // Under load: one process stopped as systemd stops it and started again; the database drops
  // every connection of the bots.
  while (done < kUsers / 5) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stop_replica(1), 0);
  start_replica(1);
  while (done < kUsers / 2) std::this_thread::sleep_for(10ms);
  (void)postgres_.query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                        postgres_.name() + "' AND pid <> pg_backend_pid()");
  for (auto& thread : threads) thread.join();

  EXPECT_TRUE(failures.empty()) << failures.front() << "\n" << all_logs();
  int payments = 0;
  for (const auto& [user, count] : paid) {
    payments += count;
    EXPECT_EQ(
        sql_number("SELECT balance_minor FROM balances WHERE tg_id = " + std::to_string(user)),
        count * 50000)
        << "user " << user;
  }
  EXPECT_GE(payments, kUsers);
  EXPECT_EQ(sql_number("SELECT count(*) FROM payments"), payments);
  expect_ledger_sound();
  expect_no_401();
}

// A process frozen (a paused VM, a stalled host) past its claims' lease while its chats keep
// sending: the others take the chats over, and the frozen one, continued, answers none of what
// is theirs now. Every chat gets one reply per text, in the order typed.
TEST_F(FleetTest, AProcessFrozenPastItsLeaseAnswersNothingOnceContinued) {
  constexpr int kChats = 6;
  constexpr int kPerPhase = 5;
  constexpr std::int64_t kFirstUser = 8401;
  std::map<std::int64_t, std::string> typed;  // user -> the texts sent, 'x' or '0' each
  for (std::int64_t user = kFirstUser; user < kFirstUser + kChats; ++user) {
    add_user(user);
    const emulator::Message menu = open_stars_menu(user);
    emulator_.press_button(user, menu.message_id, "enter_custom_amount_stars");
    wait_text(user, menu.message_id, kEnterSum);
  }
  const auto send_round = [&](std::chrono::milliseconds pause) {
    for (int i = 0; i < kPerPhase; ++i) {
      for (std::int64_t user = kFirstUser; user < kFirstUser + kChats; ++user) {
        std::string& sent = typed[user];
        const char text = (sent.size() * 7 + static_cast<std::size_t>(user)) % 3 == 0 ? '0' : 'x';
        sent += text;
        emulator_.send_text(user, std::string(1, text));
      }
      std::this_thread::sleep_for(pause);
    }
  };
  // What the bot answered in the chat since the amount was asked for, 'x' or '0' each.
  const auto answered = [&](std::int64_t user) {
    std::string replies;
    for (const auto& message : emulator_.messages(user)) {
      if (message.sender != emulator::Sender::bot || !message.text) continue;
      if (*message.text == kNotAnAmount) replies += 'x';
      if (message.text->starts_with(kTooSmall)) replies += '0';
    }
    return replies;
  };
  const auto all_answered = [&] {
    for (const auto& [user, sent] : typed) {
      if (answered(user).size() < sent.size()) return false;
    }
    return true;
  };

  send_round(20ms);
  ASSERT_TRUE(emulator_.wait_for(all_answered, kWait)) << all_logs();

  // Every process's handlers wait for the conversation store, before their replies: the one
  // frozen now has no reply on its way, and holds the claims of the chats it was running.
  const CommandResult paused =
      run_command({"/usr/bin/redis-cli", "-u", redis_, "CLIENT", "PAUSE", "1500", "ALL"}, {},
                  directory_.path());
  ASSERT_EQ(paused.exit_code, 0) << paused.err;
  send_round(10ms);
  std::this_thread::sleep_for(300ms);
  int frozen = -1;
  std::int64_t most = 0;
  for (const auto& [replica, process] : replicas_) {
    const std::int64_t held =
        sql_number("SELECT count(*) FROM chat_claims WHERE split_part(holder, ':', 2) = '" +
                   std::to_string(process->pid()) + "'");
    if (held > most) {
      most = held;
      frozen = replica;
    }
  }
  ASSERT_GE(frozen, 0) << "no process held a chat while the store was paused\n" << all_logs();
  replicas_[frozen]->send_signal(SIGSTOP);
  struct Continue {
    ChildProcess& process;
    ~Continue() { process.send_signal(SIGCONT); }
  };
  {
    const Continue later{*replicas_[frozen]};
    // Past the 6-s lease and the others' next look for chats nobody holds; the users go on.
    send_round(1600ms);
    std::this_thread::sleep_for(2s);
  }
  send_round(20ms);
  ASSERT_TRUE(emulator_.wait_for(all_answered, kWait)) << all_logs();
  // Whatever the continued process would still send comes at once.
  ASSERT_TRUE(emulator_.wait_for(
      [&] { return sql_number("SELECT count(*) FROM inbox WHERE state = 'pending'") == 0; },
      kWait));
  std::this_thread::sleep_for(500ms);
  for (const auto& [user, sent] : typed) {
    EXPECT_EQ(answered(user), sent) << "chat " << user << " (process " << frozen << " was frozen, "
                                    << most << " chats in hand)";
  }
  EXPECT_TRUE(read_file(replica_log(frozen, starts_[frozen])).find("Lost the claim on chat") !=
              std::string::npos)
      << all_logs();
}

TEST_F(FleetTest, AConversationBegunOnOneProcessEndsOnAnother) {
  constexpr std::int64_t kUser = 8101;
  add_user(kUser);
  const emulator::Message menu = open_stars_menu(kUser);
  emulator_.press_button(kUser, menu.message_id, "enter_custom_amount_stars");
  wait_text(kUser, menu.message_id, kEnterSum);
  // The process that asked for the amount goes; the amount reaches another one.
  const int asked = caller_of_latest("editMessageText", kUser);
  ASSERT_GE(asked, 0);
  EXPECT_EQ(stop_replica(asked), 0);
  emulator_.send_text(kUser, "250");
  const emulator::Message invoice = next_bot_message(kUser);
  ASSERT_TRUE(invoice.invoice) << all_logs();
  EXPECT_NE(caller_of_latest("sendInvoice", kUser), asked);
  ASSERT_TRUE(emulator_.pay_invoice(kUser, invoice.message_id).ok);
  EXPECT_EQ(
      next_bot_message(kUser).text,
      "✅ Оплата прошла успешно! На ваш баланс зачислено 250 ₽.");
  expect_ledger_sound();
  expect_no_401();
}

TEST_F(FleetTest, OnePaymentDeliveredToTwoProcessesAtOnceIsCreditedOnce) {
  constexpr std::int64_t kUser = 8201;
  add_user(kUser);
  start(kUser);
  const std::string update = R"({"update_id": 990001, "message": {"message_id": 99001,
      "date": 1717000000, "chat": {"id": 8201, "type": "private"},
      "from": {"id": 8201, "is_bot": false, "first_name": "User8201"},
      "successful_payment": {"currency": "XTR", "total_amount": 250, "invoice_payload": "500_stars",
        "telegram_payment_charge_id": "fleet-charge-1", "provider_payment_charge_id": ""}}})";
  std::atomic<unsigned> first{0};
  std::atomic<unsigned> second{0};
  std::thread a([&] { first = post_webhook(ports_[0], update, kSecret); });
  std::thread b([&] { second = post_webhook(ports_[2], update, kSecret); });
  a.join();
  b.join();
  EXPECT_EQ(first, 200u);
  EXPECT_EQ(second, 200u);
  ASSERT_TRUE(emulator_.wait_for(
      [&] {
        return sql_number(
                   "SELECT count(*) FROM inbox WHERE update_id = 990001 AND state = 'done'") == 1;
      },
      kWait))
      << all_logs();
  EXPECT_EQ(
      sql_number(
          "SELECT count(*) FROM payments WHERE telegram_payment_charge_id = 'fleet-charge-1'"),
      1);
  EXPECT_EQ(sql_number("SELECT balance_minor FROM balances WHERE tg_id = 8201"), 50000);
  expect_ledger_sound();
}

TEST_F(FleetTest, AProcessKilledBetweenACreditAndItsNoticeLosesNothing) {
  constexpr std::int64_t kUser = 8301;
  add_user(kUser);
  const emulator::Message menu = open_stars_menu(kUser);
  const emulator::Message invoice = choose_preset(kUser, menu.message_id, "stars_amount|500");
  // The notice waits at Telegram's door: the credit has committed, the user is not told yet.
  emulator_.hold_chats({kUser}, 5s);
  const std::size_t sends_before = emulator_.requests("sendMessage").size();
  ASSERT_TRUE(emulator_.pay_invoice(kUser, invoice.message_id).ok);
  int crediting = -1;
  ASSERT_TRUE(emulator_.wait_for(
      [&] {
        const auto sends = emulator_.requests("sendMessage");
        for (std::size_t i = sends_before; i < sends.size(); ++i) {
          const auto* text = sends[i].params.if_contains("text");
          if (text != nullptr && text->is_string() && text->as_string() == kPaid500) {
            crediting = std::stoi(sends[i].via.substr(1));
            return true;
          }
        }
        return false;
      },
      kWait))
      << all_logs();
  replicas_[crediting]->send_signal(SIGKILL);
  replicas_[crediting]->wait_exit(kWait);
  held_ports_[crediting]->stop_listening();
  emulator_.hold_chats({kUser}, 0ms);
  // Started again, as systemd restarts a failed service: it sends what it had not.
  start_replica(crediting);
  ASSERT_TRUE(emulator_.wait_for(
      [&] {
        for (const auto& message : emulator_.messages(kUser)) {
          if (message.text == kPaid500) return true;
        }
        return false;
      },
      kWait))
      << all_logs();
  EXPECT_EQ(sql_number("SELECT count(*) FROM payments WHERE tg_id = 8301"), 1);
  EXPECT_EQ(sql_number("SELECT balance_minor FROM balances WHERE tg_id = 8301"), 50000);
  expect_ledger_sound();
}

}  // namespace
}  // namespace e2e
