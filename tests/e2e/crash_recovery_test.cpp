// The bot killed with SIGKILL in the middle of a stream of payments by several users, then
// started again on the same database: every payment that went through is recorded and credited
// exactly once. Long polling delivers at least once (a payment handled but not yet confirmed to
// Telegram when the bot died comes again); the host recognises it by its charge id.

#include <signal.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "presets.hpp"
#include "host/money.hpp"

namespace e2e {
namespace {

constexpr std::int64_t kUsers[] = {7001, 7002, 7003, 7004};

struct Credit {
  std::int64_t user = 0;
  std::int64_t amount_minor = 0;
  friend auto operator<=>(const Credit&, const Credit&) = default;
};

std::int64_t minor_units(const std::string& text) {  // "500.00" -> 50000
  std::string digits;
  for (char c : text) {
    if (c != '.') digits += c;
  }
  return std::stoll(digits);
}

class CrashRecoveryTest : public BotTest {
protected:
  // The payments as `stars-bot payments` lists them.
  std::vector<Credit> listed_payments() const {
    const CommandResult result = stars_bot({"payments"});
    std::vector<Credit> credits;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream columns(line);
      for (std::string field; std::getline(columns, field, '\t');) fields.push_back(field);
      if (fields.size() != 5) continue;
      credits.push_back({std::stoll(fields[1]), minor_units(fields[2])});
    }
    return credits;
  }
};

// Whether every payment in `paid` has at least one record in `listed`.
bool all_credited(const std::vector<Credit>& paid, const std::vector<Credit>& listed) {
  std::map<Credit, int> missing;
  for (const auto& credit : paid) ++missing[credit];
  for (const auto& credit : listed) --missing[credit];
  for (const auto& [credit, count] : missing) {
    if (count > 0) return false;
  }
  return true;
}

TEST_F(CrashRecoveryTest, KilledBotLosesNoPaymentAfterRestart) {
  for (const auto user : kUsers) add_user(user);
  start_bot();

  // Every user opens one invoice per preset first; the stream below is only payments.
  std::map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>>
      invoices;  // message, amount
  for (const auto user : kUsers) {
    for (const auto& preset : kPresets) {
      const emulator::Message menu = open_stars_menu(user);
      const emulator::Message invoice = choose_preset(user, menu.message_id, preset.data);
      invoices[user].emplace_back(invoice.message_id, preset.amount_minor);
    }
  }
  const std::size_t total = std::size(kUsers) * std::size(kPresets);

  std::mutex paid_mutex;
  std::vector<Credit> paid;
  std::atomic<std::size_t> paid_count{0};
  {
    std::vector<std::jthread> payers;
    for (const auto user : kUsers) {
      payers.emplace_back([&, user] {
        for (const auto& [message_id, amount_minor] : invoices[user]) {
          const emulator::PaymentResult result = emulator_.pay_invoice(user, message_id);
          if (!result.ok) continue;
          std::lock_guard lock(paid_mutex);
          paid.push_back({user, amount_minor});
          ++paid_count;
        }
      });
    }

    ASSERT_TRUE(
        emulator_.wait_for([&] { return paid_count >= total / 3; }, std::chrono::seconds(30)));
    bot_->send_signal(SIGKILL);
    ASSERT_EQ(bot_->wait_exit(kWait), 128 + SIGKILL);
    start_bot();
  }  // the payers are joined here

  // A payment waiting for its pre-checkout answer while the bot was down is answered by the new
  // one well within Telegram's 10 seconds, so every payment goes through.
  EXPECT_EQ(paid.size(), total);

  std::vector<Credit> listed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!all_credited(paid, listed = listed_payments()) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a file read by another process
  }
  // Stopping lets every update received again finish, so that duplicates show up now.
  EXPECT_EQ(stop_bot(), 0) << bot_log();
  listed = listed_payments();
  EXPECT_TRUE(all_credited(paid, listed))
      << listed.size() << " payments listed for " << paid.size() << " paid";

  std::map<std::int64_t, std::int64_t> paid_sum;
  for (const auto& credit : paid) paid_sum[credit.user] += credit.amount_minor;
  std::int64_t credited_beyond = 0;
  for (const auto user : kUsers) {
    const std::string balance = balance_of(user);
    ASSERT_FALSE(balance.empty()) << "user " << user;
    EXPECT_EQ(minor_units(balance), paid_sum[user]) << "user " << user;
    credited_beyond += minor_units(balance) - paid_sum[user];
  }
  EXPECT_EQ(listed.size(), paid.size()) << "a payment delivered again was recorded again";
  const std::size_t recorded_twice = listed.size() - std::min(listed.size(), paid.size());
  RecordProperty("payments_paid", static_cast<int>(paid.size()));
  RecordProperty("payments_recorded", static_cast<int>(listed.size()));
  RecordProperty("payments_recorded_twice", static_cast<int>(recorded_twice));
  RecordProperty("balance_minor_credited_twice", static_cast<int>(credited_beyond));
  std::cout << "[ report   ] " << paid.size() << " payments paid, " << listed.size()
            << " recorded (" << recorded_twice << " twice); balances "
            << host::format_minor_units(credited_beyond) << " above the sum paid\n";
}

}  // namespace
}  // namespace e2e
