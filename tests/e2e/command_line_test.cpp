// How stars-bot reads its command line: an unknown subcommand, a user id beyond 64 bits, and
// what `run --help` tells about choosing the source of updates.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class CommandLineTest : public ::testing::Test {
protected:
  CommandResult stars_bot(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), STARS_BOT_PATH);
    // A database that is not there: nothing may get as far as opening one.
    return run_command(arguments, {"DATABASE_URL=sqlite:" + (directory_.path() / "none.db").string()},
                       directory_.path());
  }

  TempDirectory directory_;
};

TEST_F(CommandLineTest, AnUnknownSubcommandIsNamedWithTheSubcommandsThereAre) {
  struct Case {
    std::vector<std::string> arguments;
    std::string says;
    std::vector<std::string> lists;
  };
  const Case cases[] = {
      {{"frobnicate"},
       "unknown subcommand 'frobnicate'",
       {"run", "balance", "payments", "inbox", "webhook", "copy-database", "sandbox"}},
      {{"webhook", "frobnicate"}, "stars-bot webhook: unknown subcommand 'frobnicate'", {"set", "delete", "info"}},
      {{}, "a subcommand is required", {"run", "balance"}},
  };
  for (const auto& [arguments, says, lists] : cases) {
    const CommandResult result = stars_bot(arguments);
    EXPECT_EQ(result.exit_code, 2) << says;
    EXPECT_THAT(result.err, HasSubstr(says));
    for (const auto& name : lists) EXPECT_THAT(result.err, HasSubstr(name)) << says;
  }
}

TEST_F(CommandLineTest, AUserIdBeyondSixtyFourBitsIsRefusedNotClamped) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"balance", "99999999999999999999"},
        std::vector<std::string>{"balance", "--", "-99999999999999999999"},
        std::vector<std::string>{"payments", "--user", "99999999999999999999"}}) {
    const CommandResult result = stars_bot(arguments);
    EXPECT_EQ(result.exit_code, 2) << arguments.back();
    EXPECT_THAT(result.err, HasSubstr("is not a Telegram id")) << arguments.back();
    EXPECT_THAT(result.err, Not(HasSubstr("9223372036854775807'"))) << "not read as another id";
  }
  // The largest id is an id: the refusal that follows is about the missing database.
  const CommandResult largest = stars_bot({"balance", "9223372036854775807"});
  EXPECT_THAT(largest.err, Not(HasSubstr("is not a Telegram id")));
  EXPECT_THAT(largest.err, HasSubstr("DATABASE_URL"));
}

TEST_F(CommandLineTest, RunHelpTellsHowWebhookModeIsChosen) {
  const CommandResult help = stars_bot({"run", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  for (const char* setting : {"WEBHOOK_URL", "WEBHOOK_LISTEN", "WEBHOOK_SECRET", "long polling",
                              "stars-bot webhook delete"}) {
    EXPECT_THAT(help.out, HasSubstr(setting));
  }
}

}  // namespace
}  // namespace e2e
