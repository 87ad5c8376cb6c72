// How `stars-bot run` ends when it cannot start, as a service manager reads it: a server not
// reachable yet (Telegram, PostgreSQL, Redis) exits 75, which the systemd unit restarts; a login a
// server refuses exits 2, which the unit leaves stopped. The unit itself is read to check that it
// acts on the codes so. Needs STARS_TEST_POSTGRES_URL and STARS_TEST_REDIS_URL
// (scripts/servers.sh).

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "support/test_servers.hpp"

namespace e2e {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::Not;

// The codes as an operator's scripts and the unit know them.
constexpr int kExitBadSetting = 2;
constexpr int kExitNotReachable = 75;
constexpr int kExitFailure = 1;

// A port where connections are accepted and closed at once, as by a server still starting or a
// proxy with nothing behind it.
class HangingUpServer {
public:
  HangingUpServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::jthread([this] { io_.run(); });
  }
  ~HangingUpServer() { io_.stop(); }
  HangingUpServer(const HangingUpServer&) = delete;
  HangingUpServer& operator=(const HangingUpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
  void accept() {
    acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
      if (error) return;
      boost::system::error_code ignored;
      socket.close(ignored);
      accept();
    });
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::jthread thread_;
};

class ServiceExitTest : public BotTest {
protected:
  // The bot's exit code with `extra` settings (NAME=value) in place of the usual ones.
  std::optional<int> exit_code_with(const std::vector<std::string>& extra) {
    std::vector<std::string> variables = environment();
    for (const std::string& setting : extra) {
      const std::string name = setting.substr(0, setting.find('=') + 1);
      std::erase_if(variables, [&](const std::string& usual) { return usual.starts_with(name); });
      variables.push_back(setting);
    }
    spawn_bot(variables);
    return bot_->wait_exit(kWait);
  }

  // The URL of `server` with `database` in place of its path.
  static std::string with_database(const std::string& server, const std::string& database) {
    return server.substr(0, server.rfind('/') + 1) + database;
  }

  // `url` with a password the test's servers do not expect.
  static std::string with_password(const std::string& url) {
    const std::size_t host = url.find("://") + 3;
    const std::size_t at = url.find('@', host);
    const std::size_t user_end = at == std::string::npos ? host : at;
    const std::string user = url.substr(host, user_end - host);
    const std::size_t rest = at == std::string::npos ? host : at + 1;
    return url.substr(0, host) + user + ":s3cret-word@" + url.substr(rest);
  }
};

TEST_F(ServiceExitTest, AServerNotReachableYetExitsWithTheCodeTheServiceManagerRestarts) {
  const HangingUpServer hanging_up;
  const std::string nowhere = (directory_.path() / "no-server-here").string();
  const struct {
    const char* what;
    std::vector<std::string> extra;
    const char* named;
  } cases[] = {
      // A local PostgreSQL not up yet: its socket is not there.
      {"PostgreSQL",
       {"DATABASE_URL=postgresql://bot:s3cret-word@/stars?host=" + nowhere},
       "DATABASE_URL: not reachable yet"},
      {"Redis",
       {"REDIS_URL=redis://:s3cret-word@127.0.0.1:" + std::to_string(hanging_up.port()) + "/0"},
       "REDIS_URL: not reachable yet"},
      {"Telegram",
       {"BOT_API_URL=http://127.0.0.1:" + std::to_string(hanging_up.port())},
       "is not reachable yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exit_code_with(c.extra), kExitNotReachable) << bot_log();
    const std::string log = bot_log();
    EXPECT_THAT(log, HasSubstr(c.named));
    EXPECT_THAT(log,
                HasSubstr("exiting with code 75 so that the service manager starts the bot again"));
    EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  }
  // Neither a database nor Redis out of reach lets the bot ask Telegram for anything.
  EXPECT_TRUE(emulator_.requests().empty());
}

TEST_F(ServiceExitTest, ALoginTheServerRefusesIsASettingThatStopsTheBotForGood) {
  const std::string postgres = stars::testing::required_test_server_url("STARS_TEST_POSTGRES_URL");
  const std::string redis = stars::testing::required_test_server_url("STARS_TEST_REDIS_URL");
  const struct {
    const char* what;
    std::vector<std::string> extra;
    const char* named;
  } cases[] = {
      {"a PostgreSQL database that does not exist",
       {"DATABASE_URL=" + with_database(postgres, "no_such_database")},
       "DATABASE_URL"},
      // The test's Redis has no password: AUTH is refused.
      {"a password Redis does not take", {"REDIS_URL=" + with_password(redis)}, "REDIS_URL"},
      {"a Redis database beyond the server's",
       {"REDIS_URL=" + with_database(redis, "4096")},
       "REDIS_URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(exit_code_with(c.extra), kExitBadSetting) << bot_log();
    EXPECT_THAT(bot_log(), HasSubstr(c.named));
    EXPECT_THAT(bot_log(), Not(HasSubstr("s3cret")));
    EXPECT_THAT(bot_log(), Not(HasSubstr("not reachable")));
  }
  EXPECT_TRUE(emulator_.requests().empty());
}

// The unit restarts what may pass by itself and leaves stopped what needs the operator.
TEST(ServiceUnitTest, RestartsTheCodesThatPassByThemselvesOnly) {
  std::ifstream file(STARS_BOT_SERVICE_PATH);
  ASSERT_TRUE(file) << STARS_BOT_SERVICE_PATH;
  std::vector<std::string> restart;
  std::vector<std::string> prevented;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with("Restart=")) restart.push_back(line.substr(8));
    if (line.starts_with("RestartPreventExitStatus=")) {
      std::istringstream codes(line.substr(25));
      for (std::string code; codes >> code;) prevented.push_back(code);
    }
  }
  // on-failure: every exit code but 0 and those prevented.
  EXPECT_THAT(restart, ::testing::ElementsAre("on-failure"));
  EXPECT_THAT(prevented, ::testing::Contains(std::to_string(kExitBadSetting)));
  for (const int passes : {kExitNotReachable, kExitFailure}) {
    EXPECT_THAT(prevented, Not(::testing::Contains(std::to_string(passes)))) << passes;
  }
}

}  // namespace
}  // namespace e2e
