#include "app/commands.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/raw_connection.hpp"
#include "../host/temp_directory.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"
#include "support/run_awaitable.hpp"

namespace app {
namespace {

using framework::InboxEntry;
using framework::InboxState;
using stars::testing::run_awaitable;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::chrono::system_clock::time_point kNoon =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 1} + 12h;

InboxEntry received(std::int64_t update_id, std::chrono::system_clock::time_point at) {
  return {.update_id = update_id, .chat = 5001, .raw = "{}", .received_at = at};
}

// The bot's database with its inbox, and `stars-bot inbox` run on it.
class InboxCommandTest : public ::testing::Test {
protected:
  void store(std::vector<InboxEntry> entries) { run_awaitable(inbox->store(std::move(entries))); }

  std::string print(std::size_t failures = kDefaultInboxFailures,
                    std::chrono::system_clock::time_point now = kNoon) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(print_inbox(settings, failures, out, err, now), kExitOk) << err.str();
    return out.str();
  }

  // The "oldest pending: ..." line.
  std::string oldest_line(std::chrono::system_clock::time_point now) {
    std::istringstream lines(print(0, now));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("oldest pending: ")) return line;
    }
    return "<no such line>";
  }

  host::testing::TempDirectory directory;
  std::filesystem::path path = directory.path() / "stars.db";
  std::shared_ptr<host::Database> database = host::open_database("sqlite:" + path.string());
  std::shared_ptr<framework::Inbox> inbox = database->inbox();
  Settings settings = [this] {
    Settings made;
    made.database_url = "sqlite:" + path.string();
    return made;
  }();
};

TEST_F(InboxCommandTest, PrintsTheCountsTheOldestPendingUpdateAndTheLatestFailures) {
  InboxEntry unreadable{.update_id = 102,
                        .raw = "<html>Bad Gateway</html>",
                        .state = InboxState::unreadable,
                        .last_error = "the getUpdates answer is not JSON",
                        .received_at = kNoon - 40min};
  store({received(100, kNoon - 1h), received(101, kNoon - 50min), unreadable,
         received(103, kNoon - 1min), received(104, kNoon - 3min - 12s)});
  run_awaitable(inbox->finish({{.update_id = 100, .state = InboxState::done},
                               {.update_id = 101,
                                .state = InboxState::failed,
                                .error = "handler threw: boom\n\tat the second line"}}));
  run_awaitable(inbox->note_attempt(103, "database: database is locked"));
  run_awaitable(inbox->note_attempt(103, "database: database is locked"));

  const std::string counts = "pending: 2\n"
                             "done: 1\n"
                             "failed: 1\n"
                             "unreadable: 1\n"
                             // 104 came later than 103 but has waited longer.
                             "oldest pending: 3m12s ago (update 104)\n";
  const std::string header = "update_id\tstate\tattempts\treceived_at\terror\n";
  const std::string latest =
      "103\tpending\t2\t2026-12-01 11:59:00\tdatabase: database is locked\n"
      "102\tunreadable\t0\t2026-12-01 11:20:00\tthe getUpdates answer is not JSON\n";
  const std::string earliest =
      "101\tfailed\t0\t2026-12-01 11:10:00\thandler threw: boom  at the second line\n";
  EXPECT_EQ(print(), counts + header + latest + earliest);
  EXPECT_EQ(print(2), counts + header + latest);
  EXPECT_EQ(print(0), counts);
}

TEST_F(InboxCommandTest, AnEmptyInboxHasNoOldestPendingUpdate) {
  store({received(1, kNoon - 1h)});
  run_awaitable(inbox->finish({{.update_id = 1, .state = InboxState::done}}));
  EXPECT_EQ(print(), "pending: 0\ndone: 1\nfailed: 0\nunreadable: 0\noldest pending: none\n"
                     "update_id\tstate\tattempts\treceived_at\terror\n");
}

TEST_F(InboxCommandTest, TheAgeShowsItsTwoLargestUnits) {
  store({received(7, kNoon)});
  const struct {
    std::chrono::seconds age;
    const char* shown;
  } cases[] = {
      {0s, "0s"},
      {59s, "59s"},
      {60s, "1m00s"},
      {3min + 12s, "3m12s"},
      {59min + 59s, "59m59s"},
      {1h, "1h00m"},
      {2h + 5min + 30s, "2h05m"},
      {49h + 59min, "2d01h"},
      // A clock set back since the update came: not a negative age.
      {-5s, "0s"},
  };
  for (const auto& [age, shown] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(oldest_line(kNoon + age),
              std::string("oldest pending: ") + shown + " ago (update 7)");
  }
}

TEST_F(InboxCommandTest, ReadsWhileTheBotIsWriting) {
  store({received(1, kNoon - 1min)});
  // The bot in the middle of a write transaction: the operator sees what was committed.
  host::testing::RawConnection bot(path, host::testing::RawConnection::Mode::read_write);
  bot.execute("BEGIN IMMEDIATE");
  bot.execute(
      "INSERT INTO inbox (update_id, raw, state, received_at) VALUES (2, '{}', 'failed', 0)");

  EXPECT_THAT(print(), HasSubstr("pending: 1\ndone: 0\nfailed: 0\n"));

  bot.execute("COMMIT");
  EXPECT_THAT(print(), HasSubstr("pending: 1\ndone: 0\nfailed: 1\n"));
}

TEST_F(InboxCommandTest, AMissingDatabaseIsReportedAndNotCreated) {
  const auto typo = directory.path() / "typo.db";
  settings.database_url = "sqlite:" + typo.string();
  std::ostringstream out;
  std::ostringstream err;
  try {
    print_inbox(settings, kDefaultInboxFailures, out, err);
    ADD_FAILURE() << "printed " << out.str();
  } catch (const framework::Error& error) {
    EXPECT_THAT(error.what(), HasSubstr("typo.db"));
  }
  EXPECT_FALSE(std::filesystem::exists(typo));
}

}  // namespace
}  // namespace app
