#include "stored_state.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>

#include "framework/inbox.hpp"
#include "framework/storage.hpp"
#include "host/database.hpp"
#include "host/new_user.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"

namespace loadgen {

namespace {

namespace asio = boost::asio;

constexpr std::array<double, 3> kPaymentAmounts = {100, 250, 500};
// The module's state while the user picks an amount, as its storage keeps it; a user who walked
// away from the menu leaves it behind.
constexpr const char* kLeftState = "ReplenishBalanceState:choosing_amount_stars";
// Handled updates stay in the inbox for a day; these fall inside it, so the bot keeps them.
constexpr std::chrono::hours kInboxSpan{23};

std::string charge_id(std::int64_t user, int payment) {
  return "stored-" + std::to_string(user) + "-" + std::to_string(payment);
}

asio::awaitable<void> write_user(host::Database& database, framework::BaseStorage& conversations,
                                 std::int64_t user, const StoredStateOptions& options) {
  host::AddUserParams params;
  params.tg_id = user;
  params.username = "stored_" + std::to_string(user);
  params.first_name = "Stored";
  params.language_code = "en";
  co_await database.add_user(std::move(params));

  // As the payment pipeline does it: the payment recorded and credited under its charge id, and
  // its notice then marked sent.
  for (int payment = 0; payment < options.payments_per_user; ++payment) {
    const double amount =
        kPaymentAmounts[static_cast<std::size_t>(payment) % kPaymentAmounts.size()];
    const std::string charge = charge_id(user, payment);
    co_await database.add_payment(user, amount, "stars", charge);
    co_await database.update_balance(user, amount, charge);
    co_await database.mark_notice(charge, host::NoticeState::sent, std::nullopt);
  }

  const framework::StorageKey key{options.bot_id, user, user};
  std::optional<std::string> state = kLeftState;
  co_await conversations.set_state(key, std::move(state));
  boost::json::object data;
  data["amount"] = 500;
  co_await conversations.set_data(key, std::move(data));
}

// A /start message of the user, as Telegram sends it.
std::string start_update(std::int64_t update_id, std::int64_t user, std::int64_t unix_seconds) {
  const std::string id = std::to_string(user);
  return R"({"update_id":)" + std::to_string(update_id) + R"(,"message":{"message_id":)" +
         std::to_string(update_id) + R"(,"date":)" + std::to_string(unix_seconds) +
         R"(,"chat":{"id":)" + id + R"(,"type":"private","first_name":"Stored"},"from":{"id":)" +
         id + R"(,"is_bot":false,"first_name":"Stored"},"text":"/start"}})";
}

// Stored as received, then marked handled, in one transaction each, as the runner does; ids
// `first` to `last`.
asio::awaitable<void> write_inbox(framework::Inbox& inbox, const StoredStateOptions& options,
                                  std::int64_t first, std::int64_t last,
                                  std::int64_t last_update_id) {
  const auto now = std::chrono::system_clock::now();
  const auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(kInboxSpan) /
                    std::max<std::int64_t>(last_update_id, 1);
  std::vector<framework::InboxEntry> entries;
  std::vector<framework::InboxOutcome> outcomes;
  entries.reserve(static_cast<std::size_t>(last - first + 1));
  outcomes.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::int64_t update_id = first; update_id <= last; ++update_id) {
    // Round-robin over the users, oldest first, as their updates would have interleaved.
    const std::int64_t user = options.first_user_id + (update_id - 1) % options.users;
    framework::InboxEntry entry;
    entry.update_id = update_id;
    entry.chat = user;
    entry.received_at = now - kInboxSpan + step * (update_id - 1);
    const auto unix_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(entry.received_at.time_since_epoch());
    entry.raw = start_update(update_id, user, unix_seconds.count());
    entries.push_back(std::move(entry));
    framework::InboxOutcome outcome;
    outcome.update_id = update_id;
    outcomes.push_back(outcome);
  }
  co_await inbox.store(std::move(entries));
  co_await inbox.finish(std::move(outcomes));
}

// Runs every spawned coroutine to its end; rethrows the first failure.
class Writes {
public:
  template <typename Awaitable>
  void spawn(Awaitable awaitable) {
    asio::co_spawn(io_, std::move(awaitable), [this](const std::exception_ptr& failure) {
      if (failure && !first_failure_) first_failure_ = failure;
    });
  }
  void run() {
    io_.run();
    io_.restart();
    if (first_failure_) std::rethrow_exception(first_failure_);
  }

private:
  asio::io_context io_;
  std::exception_ptr first_failure_;
};

}  // namespace

StoredState write_stored_state(const std::string& database_url, const StoredStateOptions& options) {
  const auto started = std::chrono::steady_clock::now();
  StoredState stored{.users = options.users};
  if (options.users <= 0) return stored;
  stored.last_update_id = static_cast<std::int64_t>(options.users) * options.inbox_entries_per_user;

  const std::shared_ptr<host::Database> database = host::open_database(database_url);
  const std::shared_ptr<framework::BaseStorage> conversations = database->conversation_storage();
  Writes writes;
  // Many users at once: the database commits the writes that are waiting together, so ten
  // thousand users take hundreds of commits, not a hundred thousand. A chunk at a time, so that
  // a million users do not hold a million coroutines.
  constexpr int kUsersAtOnce = 20'000;
  for (int chunk = 0; chunk < options.users; chunk += kUsersAtOnce) {
    for (int i = chunk; i < std::min(options.users, chunk + kUsersAtOnce); ++i) {
      writes.spawn(write_user(*database, *conversations, options.first_user_id + i, options));
    }
    writes.run();
  }

  const std::shared_ptr<framework::Inbox> inbox = database->inbox();
  constexpr std::int64_t kEntriesAtOnce = 100'000;
  for (std::int64_t first = 1; first <= stored.last_update_id; first += kEntriesAtOnce) {
    const std::int64_t last = std::min(stored.last_update_id, first + kEntriesAtOnce - 1);
    writes.spawn(write_inbox(*inbox, options, first, last, stored.last_update_id));
    writes.run();
  }

  stored.write_time = std::chrono::steady_clock::now() - started;
  return stored;
}

}  // namespace loadgen
