#include "host/database.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "framework/storage.hpp"
#include "support/run_awaitable.hpp"
#include "temp_directory.hpp"

namespace {

using framework::StorageKey;
using stars::testing::run_awaitable;

constexpr StorageKey kKey{.bot_id = 777000, .chat_id = -1001234567890, .user_id = 42};

class ConversationStorageTest : public ::testing::Test {
protected:
  void reopen() {
    storage.reset();
    database.reset();
    database = host::Database::open(path.string());
    storage = database->conversation_storage();
  }

  host::testing::TempDirectory directory;
  std::filesystem::path path = directory.path() / "bot.db";
  std::shared_ptr<host::Database> database = host::Database::open(path.string());
  std::shared_ptr<framework::BaseStorage> storage = database->conversation_storage();
};

TEST_F(ConversationStorageTest, StateAndDataSurviveReopeningTheFile) {
  const boost::json::object data =
      boost::json::parse(R"({"amount": 150, "note": "пополнение", "menu": {"ids": [1, 2]}})")
          .as_object();
  run_awaitable(storage->set_state(kKey, "StarsPay:entering_amount"));
  run_awaitable(storage->set_data(kKey, data));

  reopen();

  EXPECT_EQ(run_awaitable(storage->get_state(kKey)), "StarsPay:entering_amount");
  EXPECT_EQ(run_awaitable(storage->get_data(kKey)), data);

  // Clearing the state leaves the data, as it does in memory.
  run_awaitable(storage->set_state(kKey, std::nullopt));
  reopen();
  EXPECT_EQ(run_awaitable(storage->get_state(kKey)), std::nullopt);
  EXPECT_EQ(run_awaitable(storage->get_data(kKey)), data);
}

TEST_F(ConversationStorageTest, UpdateDataMergesIntoTheStoredData) {
  run_awaitable(storage->set_data(kKey, {{"amount", 150}, {"message_id", 10}}));

  const boost::json::object merged{{"amount", 900}, {"message_id", 10}, {"currency", "XTR"}};
  EXPECT_EQ(run_awaitable(storage->update_data(kKey, {{"amount", 900}, {"currency", "XTR"}})),
            merged);
  EXPECT_EQ(run_awaitable(storage->get_data(kKey)), merged);

  // A conversation not stored yet starts from nothing, without a state.
  constexpr StorageKey kNew{.bot_id = 777000, .chat_id = 5, .user_id = 5};
  const boost::json::object fresh{{"step", 1}};
  EXPECT_EQ(run_awaitable(storage->update_data(kNew, fresh)), fresh);
  EXPECT_EQ(run_awaitable(storage->get_state(kNew)), std::nullopt);
}

TEST_F(ConversationStorageTest, EachBotChatAndUserHasItsOwnConversation) {
  run_awaitable(storage->set_state(kKey, "waiting"));
  run_awaitable(storage->set_data(kKey, {{"amount", 150}}));

  const StorageKey others[] = {
      {.bot_id = 1, .chat_id = kKey.chat_id, .user_id = kKey.user_id},
      {.bot_id = kKey.bot_id, .chat_id = kKey.user_id, .user_id = kKey.user_id},
      {.bot_id = kKey.bot_id, .chat_id = kKey.chat_id, .user_id = 43},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(::testing::Message() << other.bot_id << "/" << other.chat_id << "/" << other.user_id);
    EXPECT_EQ(run_awaitable(storage->get_state(other)), std::nullopt);
    EXPECT_EQ(run_awaitable(storage->get_data(other)), boost::json::object{});
    run_awaitable(storage->set_state(other, "elsewhere"));
    run_awaitable(storage->set_data(other, {{"amount", 900}}));
  }

  EXPECT_EQ(run_awaitable(storage->get_state(kKey)), "waiting");
  EXPECT_EQ(run_awaitable(storage->get_data(kKey)), (boost::json::object{{"amount", 150}}));
}

}  // namespace
