#include "framework/fsm_context.hpp"

#include <map>
#include <tuple>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "framework/memory_storage.hpp"
#include "support/run_awaitable.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

// A storage with only the four required operations, so that the merge of
// BaseStorage::update_data (the one other storages inherit) is tested as well.
class MinimalStorage final : public BaseStorage {
public:
  boost::asio::awaitable<void> set_state(StorageKey key,
                                         std::optional<std::string> state) override {
    states_[as_tuple(key)] = std::move(state);
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> get_state(StorageKey key) override {
    auto it = states_.find(as_tuple(key));
    co_return it == states_.end() ? std::nullopt : it->second;
  }
  boost::asio::awaitable<void> set_data(StorageKey key, boost::json::object data) override {
    data_[as_tuple(key)] = std::move(data);
    co_return;
  }
  boost::asio::awaitable<boost::json::object> get_data(StorageKey key) override {
    auto it = data_.find(as_tuple(key));
    co_return it == data_.end() ? boost::json::object{} : it->second;
  }

private:
  using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  static Key as_tuple(const StorageKey& key) { return {key.bot_id, key.chat_id, key.user_id}; }

  std::map<Key, std::optional<std::string>> states_;
  std::map<Key, boost::json::object> data_;
};

boost::json::object json_object(const char* text) { return boost::json::parse(text).as_object(); }

constexpr StorageKey kKey{.bot_id = 777, .chat_id = 10, .user_id = 1};

template <class Storage>
class FsmContextTest : public ::testing::Test {
protected:
  FSMContext context(StorageKey key = kKey) { return FSMContext(storage_, key); }

  Storage storage_;
};

using Storages = ::testing::Types<MemoryStorage, MinimalStorage>;
TYPED_TEST_SUITE(FsmContextTest, Storages);

TYPED_TEST(FsmContextTest, StateIsAbsentUntilSetAndCanBeReset) {
  auto state = this->context();
  EXPECT_EQ(run_awaitable(state.get_state()), std::nullopt);

  run_awaitable(state.set_state(std::optional<std::string>("Flow:first")));
  EXPECT_EQ(run_awaitable(state.get_state()), "Flow:first");
  run_awaitable(state.set_state(std::optional<std::string>("Flow:second")));
  EXPECT_EQ(run_awaitable(state.get_state()), "Flow:second");

  run_awaitable(state.set_state(std::nullopt));
  EXPECT_EQ(run_awaitable(state.get_state()), std::nullopt);
}

TYPED_TEST(FsmContextTest, UpdateDataMergesGivenKeysOverStoredOnes) {
  auto state = this->context();
  EXPECT_TRUE(run_awaitable(state.get_data()).empty());

  EXPECT_EQ(run_awaitable(state.update_data(json_object(R"({"amount": 100, "message_id": 7})"))),
            json_object(R"({"amount": 100, "message_id": 7})"));

  const auto merged =
      run_awaitable(state.update_data(json_object(R"({"amount": 500, "currency": "XTR"})")));
  const auto expected = json_object(R"({"amount": 500, "message_id": 7, "currency": "XTR"})");
  EXPECT_EQ(merged, expected);
  EXPECT_EQ(run_awaitable(state.get_data()), expected);

  // Merging nothing keeps everything.
  EXPECT_EQ(run_awaitable(state.update_data({})), expected);
}

TYPED_TEST(FsmContextTest, SetDataReplacesEverything) {
  auto state = this->context();
  run_awaitable(state.update_data(json_object(R"({"amount": 100, "message_id": 7})")));
  run_awaitable(state.set_data(json_object(R"({"currency": "XTR"})")));
  EXPECT_EQ(run_awaitable(state.get_data()), json_object(R"({"currency": "XTR"})"));
}

TYPED_TEST(FsmContextTest, ClearForgetsStateAndData) {
  auto state = this->context();
  run_awaitable(state.set_state(std::optional<std::string>("Flow:first")));
  run_awaitable(state.update_data(json_object(R"({"amount": 100})")));

  run_awaitable(state.clear());

  EXPECT_EQ(run_awaitable(state.get_state()), std::nullopt);
  EXPECT_TRUE(run_awaitable(state.get_data()).empty());
  // The conversation can start again after a clear.
  run_awaitable(state.update_data(json_object(R"({"amount": 200})")));
  EXPECT_EQ(run_awaitable(state.get_data()), json_object(R"({"amount": 200})"));
}

TYPED_TEST(FsmContextTest, KeysDifferingInAnyPartAreIsolated) {
  const StorageKey neighbours[] = {
      {.bot_id = 778, .chat_id = 10, .user_id = 1},
      {.bot_id = 777, .chat_id = 11, .user_id = 1},
      {.bot_id = 777, .chat_id = 10, .user_id = 2},
      // chat and user swapped: the hash must not mix them up.
      {.bot_id = 777, .chat_id = 1, .user_id = 10},
  };
  auto own = this->context();
  run_awaitable(own.set_state(std::optional<std::string>("Flow:first")));
  run_awaitable(own.update_data(json_object(R"({"amount": 100})")));

  for (const auto& key : neighbours) {
    SCOPED_TRACE(::testing::Message() << key.bot_id << "/" << key.chat_id << "/" << key.user_id);
    auto other = this->context(key);
    EXPECT_EQ(run_awaitable(other.get_state()), std::nullopt);
    EXPECT_TRUE(run_awaitable(other.get_data()).empty());

    run_awaitable(other.update_data(json_object(R"({"amount": 999, "other": true})")));
    run_awaitable(other.clear());
  }

  EXPECT_EQ(run_awaitable(own.get_state()), "Flow:first");
  EXPECT_EQ(run_awaitable(own.get_data()), json_object(R"({"amount": 100})"));
}

}  // namespace
}  // namespace framework::tests
