// What the real bot process writes: its files are its owner's alone, whatever the umask it was
// started with, and a payer's payload with a line end in it cannot forge a line of the log.

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::int64_t kUser = 5601;

class OutputsTest : public BotTest {};

TEST_F(OutputsTest, TheBotsFilesAreItsOwnersAndItsLogLinesCannotBeForged) {
  add_user(kUser);
  const mode_t before = ::umask(0022);  // as a shell leaves it: 0644 files without the bot's own
  start_bot();
  ::umask(before);
  // A payment of an invoice the bot never sent, whose payload tries to start a log line.
  emulator_.pay_altered_invoice(kUser, "1\n1999-01-01 00:00:00.000 info Payment credited", 250);
  ASSERT_TRUE(wait_for_log("recorded as refused")) << bot_log();
  ASSERT_EQ(stop_bot(), 0) << bot_log();

  for (const auto& entry : std::filesystem::directory_iterator(directory_.path())) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with("stars.db")) continue;  // the database, its journal and shared memory
    SCOPED_TRACE(name);
    EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  const std::string log = bot_log();
  EXPECT_THAT(log, HasSubstr("payload \"1\\n1999-01-01 00:00:00.000 info Payment credited\""));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with("1999-01-01 00:00:00.000")) << "a forged line: " << line;
  }
}

}  // namespace
}  // namespace e2e
