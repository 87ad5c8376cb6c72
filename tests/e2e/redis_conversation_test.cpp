// The bot with its conversations in Redis (REDIS_URL): a conversation begun at one replica goes
// on at another that shares nothing else with it (how a Redis the bot cannot use ends it at start
// is in service_exit_test.cpp). Needs STARS_TEST_REDIS_URL (scripts/servers.sh).

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/redis_probe.hpp"
#include "bot_fixture.hpp"
#include "support/test_servers.hpp"

namespace e2e {
namespace {

class RedisConversationTest : public BotTest {
protected:
  void SetUp() override {
    BotTest::SetUp();
    const auto url = stars::testing::test_server_url("STARS_TEST_REDIS_URL");
    if (!url) GTEST_FAIL() << "no Redis: " << stars::testing::kStartTestServers;
    redis_url_ = *url;
    probe_.emplace(host::parse_redis_url(redis_url_));
  }

  // The settings of a replica: its own database, the shared Redis.
  [[nodiscard]] std::vector<std::string> replica_environment(const std::string& database) const {
    std::vector<std::string> variables = environment();
    for (auto& variable : variables) {
      if (variable.starts_with("DATABASE_URL=")) variable = "DATABASE_URL=sqlite:" + database;
    }
    variables.push_back("REDIS_URL=" + redis_url_);
    variables.push_back("CONVERSATION_TTL=600");
    return variables;
  }

  void start_replica(const std::string& database) {
    const std::size_t polls_before = emulator_.requests("getUpdates").size();
    spawn_bot(replica_environment(database));
    const bool polling = emulator_.wait_for(
        [&] { return emulator_.requests("getUpdates").size() > polls_before || !bot_->running(); },
        kWait);
    if (!polling || !bot_->running()) fail("the replica did not start polling");
  }

  // The key of a private chat's state, under the bot's default prefix.
  [[nodiscard]] std::string state_key(std::int64_t user) const {
    const std::string& token = emulator_.options().token;
    return fmt::format("stars:conversation:{}:{}:{}:state", token.substr(0, token.find(':')), user,
                       user);
  }

  std::string redis_url_;
  std::optional<host::testing::RedisProbe> probe_;
};

TEST_F(RedisConversationTest, AConversationBegunAtOneReplicaGoesOnAtAnother) {
  // A user of this test only: the tests share the Redis server.
  constexpr std::int64_t kUser = 7101;
  add_user(kUser);
  probe_->run({"DEL", state_key(kUser)});

  start_replica((directory_.path() / "replica-1.db").string());
  const emulator::Message menu = open_stars_menu(kUser);
  emulator_.press_button(kUser, menu.message_id, "enter_custom_amount_stars");
  wait_text(kUser, menu.message_id, kEnterSum);
  ASSERT_EQ(stop_bot(), 0) << bot_log();
  EXPECT_FALSE(probe_->text({"GET", state_key(kUser)}).empty());
  EXPECT_GT(probe_->integer({"TTL", state_key(kUser)}), 500);

  // The second replica has a database of its own: only Redis tells it the user is typing an
  // amount.
  start_replica((directory_.path() / "replica-2.db").string());
  emulator_.send_text(kUser, "250");
  const emulator::Message invoice = next_bot_message(kUser);
  ASSERT_TRUE(invoice.invoice.has_value()) << bot_log();
  EXPECT_EQ(invoice.invoice->payload, "250_stars");
  EXPECT_EQ(stop_bot(), 0) << bot_log();
}

}  // namespace
}  // namespace e2e
