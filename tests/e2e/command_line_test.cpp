// How stars-bot reads its command line: an unknown subcommand, a user id beyond 64 bits, what
// its errors say and where, and what `run --help` tells about choosing the source of updates.

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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
    return run_command(arguments,
                       {"DATABASE_URL=sqlite:" + (directory_.path() / "none.db").string()},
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
      {{"webhook", "frobnicate"},
       "stars-bot webhook: unknown subcommand 'frobnicate'",
       {"set", "delete", "info"}},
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

TEST_F(CommandLineTest, ErrorsSayWhatHappenedInTheProgramsOwnStyle) {
  struct Case {
    std::vector<std::string> arguments;
    std::string says;  // the whole first line of the error output, from its start
  };
  const Case cases[] = {
      {{"report", "--bogus"},
       "stars-bot: The following argument was not expected: --bogus (stars-bot report --help)"},
      {{"balance", "abc"},
       "stars-bot: TG_ID: 'abc' is not a Telegram id: a whole number from -9223372036854775808 to "
       "9223372036854775807 (stars-bot balance --help)"},
      {{"report", "--since", "2026-02-01", "--until", "2026-01-01"},
       "stars-bot: --since: 2026-02-01 is not before --until 2026-01-01, whose day is left out: no "
       "day is in the range"},
      {{"payments", "--since", "2026-01-01", "--until", "2026-01-01"},
       "stars-bot: --since: 2026-01-01 is not before --until 2026-01-01, whose day is left out: no "
       "day is in the range"},
  };
  for (const auto& [arguments, says] : cases) {
    const CommandResult result = stars_bot(arguments);
    EXPECT_EQ(result.exit_code, 2) << says;
    EXPECT_EQ(result.err.substr(0, result.err.find('\n')), says);
  }
}

TEST_F(CommandLineTest, AListenAddressInUseIsNamedWithItsPort) {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor taken(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const CommandResult result = stars_bot({"sandbox", "--web", "--listen", listen});
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err,
            "stars-bot: --listen: cannot listen on " + listen + ": Address already in use\n");
}

TEST_F(CommandLineTest, ABotApiThatCannotBeReachedIsNamedWithBotApiUrl) {
  // Nothing can listen on port 0: the connection is refused at once.
  const std::vector<std::string> arguments{STARS_BOT_PATH, "run"};
  const CommandResult result =
      run_command(arguments,
                  {"DATABASE_URL=sqlite:" + (directory_.path() / "stars.db").string(),
                   "BOT_TOKEN=123456:TEST", "BOT_API_URL=http://127.0.0.1:0"},
                  directory_.path());
  EXPECT_EQ(result.exit_code, 75) << "for the service manager to start it again";
  EXPECT_THAT(result.out + result.err,
              HasSubstr("BOT_API_URL: the Bot API at http://127.0.0.1:0 is not reachable yet: POST "
                        "/bot<redacted>/getMe to 127.0.0.1:0 failed while connecting"));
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
