// The bot killed with SIGKILL again and again while several users pay at once, and started
// again on the same database each time, in long polling and in webhook mode. The kills land at
// seeded random moments: anywhere, just after Telegram approved a payment (its delivery, the
// inbox write and the credit follow), just after a notice was sent (before it is marked sent),
// and while the bot starts (pending notices, recovery). Afterwards the ledger holds exactly the
// payments Telegram completed, none lost and none twice, and every one of them was announced to
// its user. A notice may come twice only when the bot died between sending it and marking it
// sent: at most once per chat per kill. Set KILL_TEST_SEED to repeat a run's schedule.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "loopback.hpp"
#include "presets.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

enum class Mode { polling, webhook };

constexpr std::int64_t kUsers[] = {7101, 7102, 7103, 7104, 7105};
constexpr std::size_t kPaymentsPerUser = 12;
constexpr int kKills = 15;

// Where a kill lands.
enum class Moment { anywhere, approved, notice_sent, starting };
constexpr Moment kMoments[] = {Moment::anywhere, Moment::approved, Moment::notice_sent,
                               Moment::starting};

const char* describe(Moment moment) {
  switch (moment) {
    case Moment::anywhere: return "anywhere";
    case Moment::approved: return "just after an approval";
    case Moment::notice_sent: return "just after a notice";
    case Moment::starting: return "while starting";
  }
  return "?";
}

struct Credit {
  std::int64_t user = 0;
  std::int64_t amount_minor = 0;
  friend auto operator<=>(const Credit&, const Credit&) = default;
};
using Tally = std::map<Credit, int>;

// How many of `some` are beyond `others`: lost ones, or ones twice.
int excess(const Tally& some, const Tally& others) {
  int beyond = 0;
  for (const auto& [credit, count] : some) {
    const auto found = others.find(credit);
    beyond += std::max(0, count - (found == others.end() ? 0 : found->second));
  }
  return beyond;
}

std::int64_t minor_units(const std::string& text) {  // "500.00" -> 50000
  std::string digits;
  for (char c : text) {
    if (c != '.') digits += c;
  }
  return std::stoll(digits);
}

std::string notice_text(std::int64_t amount_minor) {  // the presets are whole roubles
  return "✅ Оплата прошла успешно! На ваш баланс зачислено " + std::to_string(amount_minor / 100) +
         " ₽.";
}

std::uint64_t seed_of_this_run() {
  if (const char* given = std::getenv("KILL_TEST_SEED"); given != nullptr && *given != '\0') {
    return std::stoull(given);
  }
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

template <class Duration>
Duration between(std::mt19937_64& random, Duration low, Duration high) {
  std::uniform_int_distribution<typename Duration::rep> pick(low.count(), high.count());
  return Duration(pick(random));
}

// How many kills have happened, for the payers to spread their payments over the schedule.
class KillCount {
public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++kills_;
    changed_.notify_all();
  }
  // Ends every wait: the test is over.
  void abort() {
    const std::lock_guard lock(mutex_);
    aborted_ = true;
    changed_.notify_all();
  }
  // Waits until `count` kills have happened; false when aborted.
  bool reached(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return aborted_ || kills_ >= count; });
    return !aborted_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int kills_ = 0;
  bool aborted_ = false;
};

struct AbortOnExit {
  KillCount& count;
  ~AbortOnExit() { count.abort(); }
};

// What the test did when, in the bots' log time, to lay beside their logs when something fails.
class Timeline {
public:
  void note(const std::string& what) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    const std::lock_guard lock(mutex_);
    lines_ += std::string(stamp) + " " + what + "\n";
  }
  [[nodiscard]] std::string text() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

private:
  mutable std::mutex mutex_;
  std::string lines_;
};

struct Invoice {
  std::int64_t message_id = 0;
  std::int64_t amount_minor = 0;
};

emulator::EmulatorOptions telegram_options() {
  emulator::EmulatorOptions options;
  // Telegram waits 10 s for the pre-checkout answer; a payment whose query died with a bot
  // is given up sooner here, so that a few of them do not stretch the run.
  options.pre_checkout_timeout = 3s;
  // Deliveries to a dead webhook are tried again soon after the bot is back.
  options.webhook_retry_delay = 50ms;
  options.webhook_max_retry_delay = 500ms;
  // A round trip, so that a kill can fall between Telegram carrying out a call and the bot
  // hearing of it.
  options.latency = 2ms;
  return options;
}

class KillTest : public BotTest, public ::testing::WithParamInterface<Mode> {
protected:
  KillTest() : BotTest(telegram_options()) {}

  [[nodiscard]] std::vector<std::string> mode_environment() const {
    std::vector<std::string> variables = environment();
    if (GetParam() == Mode::webhook) {
      variables.push_back("WEBHOOK_URL=http://127.0.0.1:" + std::to_string(port_) + "/hook");
      variables.push_back("WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(port_));
    }
    return variables;
  }

  // Starts the bot and waits until it receives: polls, or has set its webhook.
  void start_receiving() {
    if (GetParam() == Mode::polling) {
      start_bot();
      return;
    }
    spawn_bot(mode_environment());
    // setWebhook is its last step before it receives, but a SIGTERM before the answer arrives
    // would stop a start and not a running bot; its log tells when it runs.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (bot_log().find("started; receiving updates by webhook") == std::string::npos) {
      if (!bot_->running() || std::chrono::steady_clock::now() > deadline) {
        fail("the bot did not start receiving by webhook");
      }
      std::this_thread::sleep_for(5ms);  // a file written by another process
    }
  }

  // Waits for the moment to kill at (a random one when the awaited event does not come).
  void await(Moment moment, std::mt19937_64& random) {
    const auto after_next = [&](const std::function<std::size_t()>& count,
                                std::chrono::microseconds low, std::chrono::microseconds high) {
      const std::size_t seen = count();
      emulator_.wait_for([&] { return count() > seen; }, 2s);
      std::this_thread::sleep_for(between(random, low, high));
    };
    switch (moment) {
      case Moment::anywhere: std::this_thread::sleep_for(between(random, 10ms, 400ms)); break;
      case Moment::approved:
        // The successful payment's delivery, its inbox write, the credit and the notice follow
        // within milliseconds.
        after_next([&] { return emulator_.requests("answerPreCheckoutQuery").size(); }, 0us,
                   20'000us);
        break;
      case Moment::notice_sent:
        // Telegram has the notice; the bot hears so a round trip later and then marks it sent.
        after_next([&] { return notices_requested(); }, 0us, 3'000us);
        break;
      case Moment::starting: std::this_thread::sleep_for(between(random, 0ms, 80ms)); break;
    }
  }

  [[nodiscard]] std::size_t notices_requested() const {
    const auto sends = emulator_.requests("sendMessage");
    return static_cast<std::size_t>(std::ranges::count_if(sends, [](const auto& request) {
      const auto* text = request.params.if_contains("text");
      return text != nullptr && text->is_string() && text->as_string().starts_with("✅");
    }));
  }

  // The notices each user got, by amount.
  [[nodiscard]] Tally notices() const {
    std::map<std::string, std::int64_t> amount_of;
    for (const auto& preset : kPresets)
      amount_of[notice_text(preset.amount_minor)] = preset.amount_minor;
    Tally tally;
    for (const auto user : kUsers) {
      for (const auto& message : emulator_.messages(user)) {
        if (message.sender != emulator::Sender::bot || !message.text) continue;
        if (const auto found = amount_of.find(*message.text); found != amount_of.end()) {
          ++tally[{user, found->second}];
        }
      }
    }
    return tally;
  }

  // The payments as `stars-bot payments` lists them; nothing when it cannot tell.
  [[nodiscard]] std::optional<Tally> ledger() const {
    const CommandResult result = stars_bot({"payments"});
    if (result.exit_code != 0) return std::nullopt;
    Tally tally;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
      if (fields.size() != 5) return std::nullopt;
      ++tally[{std::stoll(fields[1]), minor_units(fields[2])}];
    }
    return tally;
  }

  // What the stopped bot left in its database.
  struct Leftovers {
    framework::InboxCounts inbox;
    std::vector<framework::InboxEntry> pending;
    std::vector<framework::InboxEntry> failures;  // failed and unreadable entries
    std::vector<host::PaymentNotice> notices;     // credited, not marked sent
    std::set<std::string> charges;                // of the payments recorded
  };
  [[nodiscard]] Leftovers leftovers() const {
    const auto database = host::open_database("sqlite:" + database_path());
    const auto inbox = database->inbox();
    boost::asio::io_context io;
    auto counts = boost::asio::co_spawn(io, inbox->counts(), boost::asio::use_future);
    auto pending = boost::asio::co_spawn(io, inbox->pending(), boost::asio::use_future);
    auto notices = boost::asio::co_spawn(io, database->pending_notices(), boost::asio::use_future);
    auto payments =
        boost::asio::co_spawn(io, database->list_payments(std::nullopt), boost::asio::use_future);
    auto failures =
        boost::asio::co_spawn(io, inbox->recent_failures(1000), boost::asio::use_future);
    io.run();
    Leftovers left{.inbox = counts.get(), .pending = pending.get(), .notices = notices.get()};
    for (auto& entry : failures.get()) {
      if (entry.state != framework::InboxState::pending) left.failures.push_back(std::move(entry));
    }
    for (const auto& payment : payments.get()) {
      if (payment.telegram_payment_charge_id)
        left.charges.insert(*payment.telegram_payment_charge_id);
    }
    return left;
  }

  // Keeps the bots' logs, the database and the timeline of a failed run.
  void keep_for_a_look(std::uint64_t seed, const Timeline& timeline) const {
    const auto kept =
        std::filesystem::temp_directory_path() / ("kill-test-" + std::to_string(seed));
    std::filesystem::copy(directory_.path(), kept,
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::overwrite_existing);
    std::ofstream(kept / "timeline.txt") << timeline.text();
    std::cout << "[ kept     ] " << kept.string() << " (bot logs, database, timeline)\n";
  }

  // Opens kPaymentsPerUser invoices for every user, all users at once.
  std::map<std::int64_t, std::vector<Invoice>> open_invoices(std::mt19937_64& random) {
    std::map<std::int64_t, std::vector<std::size_t>> presets;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kPresets) - 1);
    for (const auto user : kUsers) {
      for (std::size_t i = 0; i < kPaymentsPerUser; ++i) presets[user].push_back(pick(random));
    }
    std::map<std::int64_t, std::vector<Invoice>> invoices;
    for (const auto user : kUsers) invoices[user];  // no insertion while the threads run
    std::mutex errors_mutex;
    std::vector<std::string> errors;
    {
      std::vector<std::jthread> openers;
      for (const auto user : kUsers) {
        openers.emplace_back([&, user] {
          try {
            for (const std::size_t preset : presets[user]) {
              const emulator::Message menu = open_stars_menu(user);
              const emulator::Message invoice =
                  choose_preset(user, menu.message_id, kPresets[preset].data);
              invoices[user].push_back({invoice.message_id, kPresets[preset].amount_minor});
            }
          } catch (const std::exception& error) {
            const std::lock_guard lock(errors_mutex);
            errors.emplace_back(error.what());
          }
        });
      }
    }
    for (const auto& error : errors) ADD_FAILURE() << error;
    return invoices;
  }

  std::uint16_t port_ = free_port();
};

TEST_P(KillTest, EveryCompletedPaymentIsCreditedOnceAndAnnounced) {
  const std::uint64_t seed = seed_of_this_run();
  std::cout << "[ seed     ] KILL_TEST_SEED=" << seed << "\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);

  for (const auto user : kUsers) add_user(user);
  start_receiving();
  const auto invoices = open_invoices(random);
  ASSERT_FALSE(HasFailure());

  std::mutex outcomes_mutex;
  std::vector<Credit> completed;
  std::map<std::string, Credit> charges;  // of the completed payments
  Timeline timeline;
  std::size_t unanswered = 0;
  std::vector<std::string> refused;
  std::map<Moment, int> kills_at;
  KillCount kills;
  {
    std::vector<std::jthread> payers;
    // When the test fails on the way, the payers stop waiting before they are joined.
    const AbortOnExit abort_payers{kills};
    for (const auto user : kUsers) {
      payers.emplace_back([&, user, payer_seed = random()] {
        std::mt19937_64 think(payer_seed);
        const auto& mine = invoices.at(user);
        for (std::size_t i = 0; i < mine.size(); ++i) {
          // Spread over the whole schedule: the i-th payment not before the kill i*K/P.
          if (!kills.reached(static_cast<int>(i * kKills / mine.size()))) return;
          std::this_thread::sleep_for(between(think, 0ms, 200ms));
          const emulator::PaymentResult result = emulator_.pay_invoice(user, mine[i].message_id);
          const std::lock_guard lock(outcomes_mutex);
          const std::string what = "user " + std::to_string(user) + " paid " +
                                   host::format_minor_units(mine[i].amount_minor) + ": ";
          if (result.ok) {
            completed.push_back({user, mine[i].amount_minor});
            charges[result.telegram_payment_charge_id.value_or("")] = completed.back();
            timeline.note(what + "completed, charge " +
                          result.telegram_payment_charge_id.value_or("?"));
          } else if (!result.answered) {
            ++unanswered;  // the query died with a bot: Telegram cancelled the payment
            timeline.note(what + "not answered in time");
          } else {
            refused.push_back(result.error);
          }
        }
      });
    }

    std::uniform_int_distribution<std::size_t> pick_moment(0, std::size(kMoments) - 1);
    for (int kill = 0; kill < kKills; ++kill) {
      Moment moment = kMoments[pick_moment(random)];
      if (kill == 0 && moment == Moment::starting) moment = Moment::anywhere;  // it is up already
      if (kill > 0) {
        timeline.note("start " + std::to_string(bot_starts_ + 1));
        if (moment == Moment::starting) {
          spawn_bot(mode_environment());
        } else {
          start_receiving();
        }
      }
      await(moment, random);
      timeline.note("kill " + std::to_string(kill + 1) + " (" + describe(moment) + ") of start " +
                    std::to_string(bot_starts_));
      bot_->send_signal(SIGKILL);
      ASSERT_EQ(bot_->wait_exit(kWait), 128 + SIGKILL) << bot_log();
      ++kills_at[moment];
      kills.add();
      std::this_thread::sleep_for(between(random, 0ms, 250ms));  // down for a while
    }
    timeline.note("start " + std::to_string(bot_starts_ + 1) + ", the last");
    start_receiving();
    for (auto& payer : payers) payer.join();  // every payment made
  }

  EXPECT_EQ(completed.size() + unanswered + refused.size(), std::size(kUsers) * kPaymentsPerUser);
  EXPECT_TRUE(refused.empty()) << "the bot refused a payment: " << refused.front();
  Tally paid;
  for (const auto& credit : completed) ++paid[credit];

  // The quiet period: the last bot handles what the others left (pending entries, deliveries
  // again, pending notices) until every completed payment is in the ledger and announced, and
  // every notice is marked: one a killed bot was sending is sent again once its claim has run
  // out.
  const auto settle_by = std::chrono::steady_clock::now() + 30s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < settle_by) {
    const auto listed = ledger();
    settled = listed && excess(paid, *listed) == 0 && excess(paid, notices()) == 0 &&
              leftovers().notices.empty();
    if (!settled) std::this_thread::sleep_for(100ms);  // a file written by another process
  }
  EXPECT_TRUE(settled) << "the ledger or the notices never caught up with the payments";
  timeline.note("stop");
  EXPECT_EQ(stop_bot(), 0) << bot_log();

  const std::optional<Tally> recorded = ledger();
  ASSERT_TRUE(recorded.has_value()) << "`stars-bot payments` failed";
  EXPECT_EQ(*recorded, paid) << "the ledger differs from the payments Telegram completed";
  const int lost = excess(paid, *recorded);
  const int twice = excess(*recorded, paid);
  for (const auto user : kUsers) {
    std::int64_t sum = 0;
    for (const auto& credit : completed) sum += credit.user == user ? credit.amount_minor : 0;
    EXPECT_EQ(balance_of(user), host::format_minor_units(sum)) << "user " << user;
  }

  const Tally got = notices();
  const int missing = excess(paid, got);
  const int repeated = excess(got, paid);
  EXPECT_EQ(missing, 0) << "credited payments that were never announced";
  // Sent, and the bot died before it marked the notice sent: one notice per chat at a time.
  EXPECT_LE(repeated, kKills * static_cast<int>(std::size(kUsers)));

  const Leftovers left = leftovers();
  for (const auto& [charge, credit] : charges) {
    EXPECT_TRUE(left.charges.contains(charge))
        << "payment " << charge << " of user " << credit.user << " ("
        << host::format_minor_units(credit.amount_minor) << ") is not in the ledger";
  }
  EXPECT_TRUE(left.notices.empty()) << left.notices.size() << " notice(s) never marked sent";
  std::string pending;
  for (const auto& entry : left.pending) pending += "\n" + entry.raw;
  EXPECT_EQ(left.inbox.pending, 0u) << "updates left unhandled after a clean stop:" << pending;
  EXPECT_EQ(left.inbox.unreadable, 0u);
  // A pre-checkout query delivered again after a crash may be refused as answered already or
  // too old: the payment went on, or was cancelled, without it. Any other failure is a fault.
  int pre_checkouts_refused = 0;
  for (const auto& entry : left.failures) {
    if (entry.state != framework::InboxState::failed) continue;
    if (entry.raw.find("\"pre_checkout_query\"") != std::string::npos) {
      ++pre_checkouts_refused;
      continue;
    }
    ADD_FAILURE() << "update " << entry.update_id << " failed (" << entry.last_error.value_or("")
                  << "): " << entry.raw;
  }
  if (HasFailure()) keep_for_a_look(seed, timeline);

  RecordProperty("payments_completed", static_cast<int>(completed.size()));
  RecordProperty("payments_not_answered", static_cast<int>(unanswered));
  RecordProperty("payments_lost", lost);
  RecordProperty("payments_recorded_twice", twice);
  RecordProperty("notices_repeated", repeated);
  RecordProperty("pre_checkouts_refused", pre_checkouts_refused);
  std::cout << "[ report   ] " << (GetParam() == Mode::polling ? "polling" : "webhook") << ": "
            << kKills << " kills (";
  for (bool first = true; const auto& [moment, count] : kills_at) {
    std::cout << (first ? "" : ", ") << count << " " << describe(moment);
    first = false;
  }
  std::cout << "), " << bot_starts_ << " starts; " << completed.size() << " of "
            << std::size(kUsers) * kPaymentsPerUser << " payments completed, " << unanswered
            << " not answered in time; ledger " << lost << " lost, " << twice << " twice; notices "
            << missing << " missing, " << repeated << " repeated; " << pre_checkouts_refused
            << " pre-checkout queries refused when run again\n";
}

INSTANTIATE_TEST_SUITE_P(Sources, KillTest, ::testing::Values(Mode::polling, Mode::webhook),
                         [](const auto& info) {
                           return std::string(info.param == Mode::polling ? "Polling" : "Webhook");
                         });

}  // namespace
}  // namespace e2e
