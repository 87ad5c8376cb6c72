#pragma once

// Conversation states and data in the host's SQLite database, so that a conversation survives a
// restart and an update run again after a crash finds the state it was received in.

#include <memory>

#include "framework/storage.hpp"
#include "sqlite_worker.hpp"

namespace host {

class SqliteConversationStorage final : public framework::BaseStorage {
public:
  explicit SqliteConversationStorage(std::shared_ptr<sqlite::Worker> worker)
      : worker_(std::move(worker)) {}

  boost::asio::awaitable<void> set_state(framework::StorageKey key,
                                         std::optional<std::string> state) override;
  boost::asio::awaitable<std::optional<std::string>> get_state(framework::StorageKey key) override;
  boost::asio::awaitable<void> set_data(framework::StorageKey key,
                                        boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> get_data(framework::StorageKey key) override;
  boost::asio::awaitable<boost::json::object> update_data(framework::StorageKey key,
                                                          boost::json::object data) override;

private:
  std::shared_ptr<sqlite::Worker> worker_;
};

}  // namespace host
