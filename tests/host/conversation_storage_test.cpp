#include "framework/storage.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/memory_storage.hpp"
#include "host/database.hpp"
#include "host/open_database.hpp"
#include "host/redis_conversation_storage.hpp"
#include "database_engines.hpp"
#include "support/test_servers.hpp"
#include "temp_directory.hpp"
#include "test_redis.hpp"

// The same cases on every engine that keeps conversations: what a conversation is must not
// depend on where it is kept.

namespace {

namespace asio = boost::asio;
using framework::StorageKey;

constexpr StorageKey kKey{.bot_id = 777000, .chat_id = -1001234567890, .user_id = 42};

// Where an engine keeps its conversations: opened again, it finds them as a restarted bot would.
class EnginePlace {
public:
  virtual ~EnginePlace() = default;
  virtual std::shared_ptr<framework::BaseStorage> open(const asio::any_io_executor& executor) = 0;
};

class MemoryPlace final : public EnginePlace {
public:
  // Memory has nowhere else to keep them: "opening again" is the same storage.
  std::shared_ptr<framework::BaseStorage> open(const asio::any_io_executor&) override {
    return storage_;
  }

private:
  std::shared_ptr<framework::BaseStorage> storage_ = std::make_shared<framework::MemoryStorage>();
};

class SqlitePlace final : public EnginePlace {
public:
  std::shared_ptr<framework::BaseStorage> open(const asio::any_io_executor&) override {
    database_.reset();
    database_ = host::open_database("sqlite:" + path_.string());
    return database_->conversation_storage();
  }

private:
  host::testing::TempDirectory directory_;
  std::filesystem::path path_ = directory_.path() / "bot.db";
  std::shared_ptr<host::Database> database_;
};

class PostgresPlace final : public EnginePlace {
public:
  std::shared_ptr<framework::BaseStorage> open(const asio::any_io_executor&) override {
    database_.reset();
    database_ = storage_.open();
    return database_->conversation_storage();
  }

private:
  host::testing::EngineDatabase storage_{host::testing::Engine::postgresql};
  std::shared_ptr<host::Database> database_;
};

class RedisPlace final : public EnginePlace {
public:
  explicit RedisPlace(std::string url) : url_(std::move(url)) {}

  std::shared_ptr<framework::BaseStorage> open(const asio::any_io_executor& executor) override {
    host::RedisStorageOptions options{.key_prefix = prefix_};
    return host::open_redis_conversation_storage(executor, url_, std::move(options));
  }

private:
  std::string url_;
  std::string prefix_ = host::testing::unique_key_prefix();
};

struct Engine {
  const char* name;
  // None when the engine's server is not there (the test fails and says how to start it).
  std::function<std::unique_ptr<EnginePlace>()> make;
};

const Engine kEngines[] = {
    {"memory", [] { return std::make_unique<MemoryPlace>(); }},
    {"sqlite", [] { return std::make_unique<SqlitePlace>(); }},
    {"postgres",
     []() -> std::unique_ptr<EnginePlace> {
       if (!stars::testing::test_server_url("STARS_TEST_POSTGRES_URL")) return nullptr;
       return std::make_unique<PostgresPlace>();
     }},
    {"redis",
     []() -> std::unique_ptr<EnginePlace> {
       auto url = host::testing::test_redis_url();
       if (!url) return nullptr;
       return std::make_unique<RedisPlace>(std::move(*url));
     }},
};

class ConversationStorageTest : public ::testing::TestWithParam<Engine> {
protected:
  void SetUp() override {
    place_ = GetParam().make();
    if (!place_) {
      GTEST_FAIL() << "no server for the " << GetParam().name
                   << " engine: " << stars::testing::kStartTestServers;
    }
    storage = place_->open(io_.get_executor());
  }

  void reopen() {
    storage.reset();
    storage = place_->open(io_.get_executor());
  }

  // Runs `operation` on the test's event loop, where the storage was opened.
  template <class T>
  T run(asio::awaitable<T> operation) {
    std::future<T> result = asio::co_spawn(io_, std::move(operation), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  asio::io_context io_;
  std::unique_ptr<EnginePlace> place_;
  std::shared_ptr<framework::BaseStorage> storage;
};

TEST_P(ConversationStorageTest, StateAndDataSurviveReopening) {
  const boost::json::object data =
      boost::json::parse(R"({"amount": 150, "note": "пополнение", "menu": {"ids": [1, 2]}})")
          .as_object();
  run(storage->set_state(kKey, "StarsPay:entering_amount"));
  run(storage->set_data(kKey, data));

  reopen();

  EXPECT_EQ(run(storage->get_state(kKey)), "StarsPay:entering_amount");
  EXPECT_EQ(run(storage->get_data(kKey)), data);

  // Clearing the state leaves the data, as it does in memory.
  run(storage->set_state(kKey, std::nullopt));
  reopen();
  EXPECT_EQ(run(storage->get_state(kKey)), std::nullopt);
  EXPECT_EQ(run(storage->get_data(kKey)), data);
}

TEST_P(ConversationStorageTest, UpdateDataMergesIntoTheStoredData) {
  run(storage->set_data(kKey, {{"amount", 150}, {"message_id", 10}}));

  const boost::json::object merged{{"amount", 900}, {"message_id", 10}, {"currency", "XTR"}};
  EXPECT_EQ(run(storage->update_data(kKey, {{"amount", 900}, {"currency", "XTR"}})), merged);
  EXPECT_EQ(run(storage->get_data(kKey)), merged);
  // Merging nothing changes nothing.
  EXPECT_EQ(run(storage->update_data(kKey, {})), merged);

  // A conversation not stored yet starts from nothing, without a state.
  constexpr StorageKey kNew{.bot_id = 777000, .chat_id = 5, .user_id = 5};
  const boost::json::object fresh{{"step", 1}};
  EXPECT_EQ(run(storage->update_data(kNew, fresh)), fresh);
  EXPECT_EQ(run(storage->get_state(kNew)), std::nullopt);
}

TEST_P(ConversationStorageTest, SetDataReplacesWhatWasStored) {
  run(storage->set_state(kKey, "waiting"));
  run(storage->set_data(kKey, {{"amount", 150}, {"message_id", 10}}));

  run(storage->set_data(kKey, {{"currency", "XTR"}}));
  EXPECT_EQ(run(storage->get_data(kKey)), (boost::json::object{{"currency", "XTR"}}));

  run(storage->set_data(kKey, {}));
  EXPECT_EQ(run(storage->get_data(kKey)), boost::json::object{});
  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
}

// Each value comes back as it was given, through either write: integers beyond a double's 53
// bits stay exact, nested objects and arrays stay nested.
TEST_P(ConversationStorageTest, EveryKindOfJsonValueComesBackExactly) {
  const boost::json::object data{
      {"large", std::int64_t{1} << 60 | 1},
      {"int64_min", std::numeric_limits<std::int64_t>::min()},
      {"uint64_max", std::numeric_limits<std::uint64_t>::max()},
      {"fraction", 0.1},
      {"huge", 1e300},
      {"text", "пополнение \"на\" 150 ₽\n"},
      {"flag", true},
      {"nothing", nullptr},
      {"nested",
       boost::json::parse(R"({"menu": {"ids": [1, 2, {"x": null}], "empty": {}}, "list": []})")},
  };
  run(storage->set_data(kKey, data));
  EXPECT_EQ(run(storage->get_data(kKey)), data);

  constexpr StorageKey kOther{.bot_id = 777000, .chat_id = 6, .user_id = 6};
  EXPECT_EQ(run(storage->update_data(kOther, data)), data);
  reopen();
  EXPECT_EQ(run(storage->get_data(kOther)), data);
  EXPECT_EQ(run(storage->get_data(kOther)).at("large").as_int64(), 1152921504606846977);
}

TEST_P(ConversationStorageTest, EachBotChatAndUserHasItsOwnConversation) {
  run(storage->set_state(kKey, "waiting"));
  run(storage->set_data(kKey, {{"amount", 150}}));

  const StorageKey others[] = {
      {.bot_id = 1, .chat_id = kKey.chat_id, .user_id = kKey.user_id},
      {.bot_id = kKey.bot_id, .chat_id = kKey.user_id, .user_id = kKey.user_id},
      {.bot_id = kKey.bot_id, .chat_id = kKey.chat_id, .user_id = 43},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(::testing::Message()
                 << other.bot_id << "/" << other.chat_id << "/" << other.user_id);
    EXPECT_EQ(run(storage->get_state(other)), std::nullopt);
    EXPECT_EQ(run(storage->get_data(other)), boost::json::object{});
    run(storage->set_state(other, "elsewhere"));
    run(storage->set_data(other, {{"amount", 900}}));
  }

  EXPECT_EQ(run(storage->get_state(kKey)), "waiting");
  EXPECT_EQ(run(storage->get_data(kKey)), (boost::json::object{{"amount", 150}}));
}

// Merges of one conversation that run at once (on the several connections of a PostgreSQL
// database, say), each adding its own key: none may overwrite another's with what it read before.
TEST_P(ConversationStorageTest, ConcurrentMergesIntoOneConversationLoseNoKey) {
  constexpr int kMerges = 40;
  int failures = 0;
  for (int i = 0; i < kMerges; ++i) {
    boost::json::object part{{"key" + std::to_string(i), i}};
    asio::co_spawn(io_, storage->update_data(kKey, std::move(part)),
                   [&](std::exception_ptr error, const boost::json::object&) {
                     if (error) ++failures;
                   });
  }
  io_.restart();
  io_.run();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(run(storage->get_data(kKey)).size(), static_cast<std::size_t>(kMerges));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConversationStorageTest, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
