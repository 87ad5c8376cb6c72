#include "host/redis_conversation_storage.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/errors.hpp"
#include "redis_probe.hpp"
#include "scripted_redis_server.hpp"
#include "support/test_servers.hpp"
#include "tcp_proxy.hpp"
#include "test_redis.hpp"

namespace {

namespace asio = boost::asio;
using framework::StorageKey;
using host::RedisConversationStorage;
using host::RedisStorageOptions;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr StorageKey kKey{.bot_id = 777000, .chat_id = -1001234567890, .user_id = 42};

// Runs `io` until `result` is ready; the servers the tests put up keep it busy for ever.
template <class T>
void run_until_ready(asio::io_context& io, const std::future<T>& result) {
  io.restart();
  while (result.wait_for(0s) != std::future_status::ready) {
    if (io.run_one() == 0) throw std::logic_error("the event loop ran out of work first");
  }
}

// Runs `operation` to its end on `io`.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> operation) {
  std::future<T> result = asio::co_spawn(io, std::move(operation), asio::use_future);
  run_until_ready(io, result);
  return result.get();
}

// The text of the StorageUnavailable `operation` raises; a failure when it raises something
// else or nothing.
template <class T>
std::string unavailable_text(asio::io_context& io, asio::awaitable<T> operation) {
  try {
    run_on(io, std::move(operation));
  } catch (const framework::StorageUnavailable& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "not StorageUnavailable: " << error.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

class RedisStorageTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto url = host::testing::test_redis_url();
    if (!url) GTEST_FAIL() << "no Redis: " << stars::testing::kStartTestServers;
    url_ = *url;
    address_ = host::parse_redis_url(url_);
    probe_.emplace(address_);
  }

  // Options of this test's own: its prefix, and a client name to find its connections by.
  RedisStorageOptions options(std::string suffix = "") const {
    return {.key_prefix = prefix_ + suffix, .client_name = client_name_};
  }

  std::shared_ptr<RedisConversationStorage> open(RedisStorageOptions given) {
    return host::open_redis_conversation_storage(io_.get_executor(), url_, std::move(given));
  }

  // A storage that reaches Redis through `proxy`.
  std::shared_ptr<RedisConversationStorage> open_through(const host::testing::TcpProxy& proxy,
                                                         RedisStorageOptions given) {
    const std::string url = fmt::format("redis://127.0.0.1:{}/{}", proxy.port(), address_.database);
    return host::open_redis_conversation_storage(io_.get_executor(), url, std::move(given));
  }

  [[nodiscard]] asio::ip::tcp::endpoint redis_endpoint() const {
    return {asio::ip::make_address(address_.host), address_.port};
  }

  [[nodiscard]] std::string key(std::string_view part) const {
    return fmt::format("{}:{}:{}:{}:{}", prefix_, kKey.bot_id, kKey.chat_id, kKey.user_id, part);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return run_on(io_, std::move(operation));
  }

  // Runs the event loop until `done` holds.
  void run_until(const std::function<bool()>& done) {
    while (!done()) {
      io_.restart();
      io_.run_one_for(10ms);
    }
  }

  asio::io_context io_;
  std::string url_;
  host::RedisAddress address_;
  std::optional<host::testing::RedisProbe> probe_;
  std::string prefix_ = host::testing::unique_key_prefix();
  std::string client_name_ = "test-" + std::to_string(::getpid());
};

TEST_F(RedisStorageTest, KeysAreAStringAndAHashThatExpireTogether) {
  RedisStorageOptions given = options();
  given.ttl = 1000s;
  const auto storage = open(std::move(given));
  run(storage->set_state(kKey, "StarsPay:entering_amount"));
  run(storage->set_data(kKey, {{"amount", 150}, {"menu", {{"id", 10}}}}));

  EXPECT_EQ(probe_->text({"TYPE", key("state")}), "string");
  EXPECT_EQ(probe_->text({"TYPE", key("data")}), "hash");
  // One field per top-level key, its value that value's JSON text.
  EXPECT_EQ(probe_->text({"HGET", key("data"), "amount"}), "150");
  EXPECT_EQ(probe_->text({"HGET", key("data"), "menu"}), R"({"id":10})");
  for (const char* part : {"state", "data"}) {
    SCOPED_TRACE(part);
    EXPECT_GT(probe_->integer({"TTL", key(part)}), 900);
    EXPECT_LE(probe_->integer({"TTL", key(part)}), 1000);
  }

  // A write of either key sets the expiry of both.
  probe_->run({"EXPIRE", key("data"), "5"});
  run(storage->set_state(kKey, "StarsPay:invoice"));
  EXPECT_GT(probe_->integer({"TTL", key("data")}), 900);
  probe_->run({"EXPIRE", key("state"), "5"});
  run(storage->update_data(kKey, {{"amount", 900}}));
  EXPECT_GT(probe_->integer({"TTL", key("state")}), 900);

  // No state, or no data, is no key.
  run(storage->set_state(kKey, std::nullopt));
  EXPECT_EQ(probe_->integer({"EXISTS", key("state")}), 0);
  EXPECT_GT(probe_->integer({"TTL", key("data")}), 900);
  run(storage->set_data(kKey, {}));
  EXPECT_EQ(probe_->integer({"EXISTS", key("data")}), 0);
}

TEST_F(RedisStorageTest, ATtlOfZeroKeepsTheKeysForEver) {
  RedisStorageOptions given = options();
  given.ttl = 0s;
  const auto storage = open(std::move(given));
  probe_->run({"SET", key("state"), "old", "EX", "5"});
  probe_->run({"HSET", key("data"), "amount", "150"});
  probe_->run({"EXPIRE", key("data"), "5"});

  run(storage->update_data(kKey, {{"currency", "XTR"}}));

  EXPECT_EQ(probe_->integer({"TTL", key("state")}), -1);
  EXPECT_EQ(probe_->integer({"TTL", key("data")}), -1);
}

// Replicas merging into one conversation at the same moment: every field given survives, and
// each merge returns a result that holds its own field.
TEST_F(RedisStorageTest, UpdateDataFromManyReplicasAtOnceLosesNoField) {
  constexpr int kReplicas = 4;
  constexpr int kUpdatesEach = 50;
  std::vector<std::shared_ptr<RedisConversationStorage>> replicas;
  for (int i = 0; i < kReplicas; ++i) replicas.push_back(open(options()));

  std::vector<std::future<boost::json::object>> results;
  std::vector<std::string> fields;
  for (int update = 0; update < kUpdatesEach; ++update) {
    for (int replica = 0; replica < kReplicas; ++replica) {
      fields.push_back(fmt::format("field_{}_{}", replica, update));
      boost::json::object data{{fields.back(), update}};
      results.push_back(asio::co_spawn(io_, replicas[replica]->update_data(kKey, std::move(data)),
                                       asio::use_future));
    }
  }
  io_.run();

  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i].get().contains(fields[i])) << fields[i];
  }
  const boost::json::object stored = run(replicas[0]->get_data(kKey));
  EXPECT_EQ(stored.size(), fields.size());
  for (const auto& field : fields) EXPECT_TRUE(stored.contains(field)) << field;
}

TEST_F(RedisStorageTest, AConnectionClosedWhileIdleIsMadeAgainWithoutAnError) {
  const auto storage = open(options());
  run(storage->set_state(kKey, "waiting"));

  probe_->kill_client(client_name_);

  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
}

TEST_F(RedisStorageTest, RedisDownGivesStorageUnavailableAndTheNextCallAfterItIsBackWorks) {
  host::testing::TcpProxy proxy(io_.get_executor(), redis_endpoint());
  const auto storage = open_through(proxy, options());
  run(storage->set_state(kKey, "waiting"));

  proxy.stop();
  EXPECT_THAT(unavailable_text(io_, storage->get_state(kKey)),
              HasSubstr(fmt::format("Redis at redis://127.0.0.1:{}/", proxy.port())));
  EXPECT_THAT(unavailable_text(io_, storage->set_state(kKey, "lost")), HasSubstr("Redis at"));

  proxy.start();
  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
}

TEST_F(RedisStorageTest, AConnectionCutWhileACallWaitsFailsThatCallOnly) {
  host::testing::TcpProxy proxy(io_.get_executor(), redis_endpoint());
  const auto storage = open_through(proxy, options());
  run(storage->set_state(kKey, "waiting"));

  proxy.hold();
  auto pending =
      asio::co_spawn(io_, storage->update_data(kKey, {{"amount", 150}}), asio::use_future);
  run_until([&] { return proxy.held_bytes() > 0; });
  proxy.cut();
  proxy.release();
  run_until_ready(io_, pending);
  try {
    pending.get();
    ADD_FAILURE() << "no error";
  } catch (const framework::StorageUnavailable& error) {
    EXPECT_THAT(error.what(), HasSubstr("Redis at"));
  }

  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
}

TEST_F(RedisStorageTest, ACallWithoutAnAnswerTimesOutAndTheNextCallConnectsAgain) {
  host::testing::TcpProxy proxy(io_.get_executor(), redis_endpoint());
  RedisStorageOptions given = options();
  given.command_timeout = 300ms;
  const auto storage = open_through(proxy, std::move(given));
  run(storage->set_state(kKey, "waiting"));

  proxy.hold();
  EXPECT_THAT(unavailable_text(io_, storage->get_state(kKey)),
              HasSubstr("no answer within 300 ms"));

  // What the hung connection held is dropped with it.
  proxy.cut();
  proxy.release();
  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
}

// The cancelled call's commands went out whole: Redis still answers them, and the replies are
// dropped, not taken for the next call's.
TEST_F(RedisStorageTest, ACancelledCallLeavesTheConnectionInStep) {
  host::testing::TcpProxy proxy(io_.get_executor(), redis_endpoint());
  const auto storage = open_through(proxy, options());
  run(storage->set_state(kKey, "waiting"));

  proxy.hold();
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io_, storage->update_data(kKey, {{"amount", 150}}),
                 asio::bind_cancellation_slot(cancel.slot(),
                                              [&](std::exception_ptr error, boost::json::object) {
                                                outcome = error;
                                                finished = true;
                                              }));
  run_until([&] { return proxy.held_bytes() > 0; });
  cancel.emit(asio::cancellation_type::terminal);
  run_until([&] { return finished; });
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), framework::Cancelled);

  proxy.release();
  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
  EXPECT_EQ(run(storage->get_data(kKey)), (boost::json::object{{"amount", 150}}));
}

struct ErrorReplyCase {
  const char* what;
  host::testing::RedisScript script;
  bool unavailable;   // else an ordinary failure
  const char* shown;  // in the error's text
};

std::string resp_error(const std::string& text) { return "-" + text + "\r\n"; }

// Every command answered with the same error.
host::testing::RedisScript always(std::string error) {
  return [error = resp_error(error)](const host::testing::RedisCommand&) { return error; };
}

// A transaction whose `failing` command is refused when queued, as Redis does out of memory.
host::testing::RedisScript refused_in_transaction(std::string failing, std::string error) {
  return [failing = std::move(failing), error = resp_error(error)](
             const host::testing::RedisCommand& command) -> std::optional<std::string> {
    if (command.front() == "MULTI") return "+OK\r\n";
    if (command.front() == "EXEC")
      return resp_error("EXECABORT Transaction discarded because of previous errors.");
    if (command.front() == failing) return error;
    return "+QUEUED\r\n";
  };
}

TEST_F(RedisStorageTest, ErrorRepliesThatSayRedisCannotServeAreStorageUnavailable) {
  const std::vector<ErrorReplyCase> cases{
      {"loading", always("LOADING Redis is loading the dataset in memory"), true, "LOADING"},
      {"a read-only replica",
       refused_in_transaction("SET", "READONLY You can't write against a read only replica."), true,
       "READONLY"},
      {"out of memory",
       refused_in_transaction("SET", "OOM command not allowed when used memory > 'maxmemory'."),
       true, "OOM"},
      {"no primary",
       always("MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'."),
       true, "MASTERDOWN"},
      {"a busy script", always("BUSY Redis is busy running a script."), true, "BUSY"},
      {"a wrong command", always("ERR unknown command 'SET'"), false, "ERR unknown command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    host::testing::ScriptedRedisServer server(io_.get_executor(), c.script);
    // Nothing to set up on the connection: every command the script answers is the call's.
    RedisStorageOptions given = options();
    given.client_name.clear();
    const auto storage =
        host::open_redis_conversation_storage(io_.get_executor(), server.url(), std::move(given));
    try {
      run(storage->set_state(kKey, "waiting"));
      ADD_FAILURE() << "no error";
    } catch (const framework::StorageUnavailable& error) {
      EXPECT_TRUE(c.unavailable) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.shown));
    } catch (const framework::Error& error) {
      EXPECT_FALSE(c.unavailable) << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.shown));
    }
  }
}

// A key of another type, or data that is not JSON, was written by something else: retrying the
// update would not mend it.
TEST_F(RedisStorageTest, KeysWrittenBySomethingElseAreOrdinaryFailures) {
  const auto storage = open(options());
  probe_->run({"SET", key("data"), "not a hash"});
  probe_->run({"HSET", key("state"), "not", "a string"});
  probe_->run({"HSET", fmt::format("{}:1:2:3:data", prefix_), "amount", "{broken"});

  constexpr StorageKey kBroken{.bot_id = 1, .chat_id = 2, .user_id = 3};
  const std::vector<std::pair<const char*, std::function<asio::awaitable<void>()>>> reads{
      {"data of another type",
       [&]() -> asio::awaitable<void> { co_await storage->get_data(kKey); }},
      {"a state of another type",
       [&]() -> asio::awaitable<void> { co_await storage->get_state(kKey); }},
      {"data that is not JSON",
       [&]() -> asio::awaitable<void> { co_await storage->get_data(kBroken); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    try {
      run(read());
      ADD_FAILURE() << "no error";
    } catch (const framework::StorageUnavailable& error) {
      ADD_FAILURE() << "unavailable: " << error.what();
    } catch (const framework::Error&) {
    }
  }
}

// A refused login or database is StorageUnavailable, as Redis out of reach is, and ping finds it
// at start; only the server out of reach is RedisUnreachable, which may pass by itself. No text
// shows the password.
TEST_F(RedisStorageTest, PingFindsARefusedLoginOrDatabaseApartFromAServerOutOfReach) {
  const std::string host_port = fmt::format("{}:{}", address_.host, address_.port);
  asio::ip::tcp::acceptor closed(io_, {asio::ip::make_address("127.0.0.1"), 0});
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  const struct {
    std::string url;
    const char* shown;
    bool unreachable;
  } cases[] = {
      {fmt::format("redis://:s3cret-word@{}/0", host_port), "AUTH was refused", false},
      {fmt::format("redis://stars:s3cret-word@{}/0", host_port), "AUTH was refused", false},
      {fmt::format("redis://{}/9999", host_port), "SELECT was refused", false},
      {fmt::format("redis://:s3cret-word@127.0.0.1:{}/0", closed_port), "refused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const auto storage =
        host::open_redis_conversation_storage(io_.get_executor(), c.url, options());
    std::string text;
    bool unreachable = false;
    try {
      run(storage->ping());
      ADD_FAILURE() << "no error";
    } catch (const host::RedisUnreachable& error) {
      unreachable = true;
      text = error.what();
    } catch (const framework::StorageUnavailable& error) {
      text = error.what();
    }
    EXPECT_THAT(text, HasSubstr(c.shown));
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_EQ(unreachable, c.unreachable);
  }
  const auto storage = open(options());
  EXPECT_NO_THROW(run(storage->ping()));
}

}  // namespace
