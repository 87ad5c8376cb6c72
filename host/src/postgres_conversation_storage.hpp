#pragma once

// Conversation states and data in the host's PostgreSQL database, so that a conversation survives
// a restart, and an update run again, by this replica or another, finds the state it was received
// in.

#include <memory>

#include "framework/storage.hpp"
#include "postgres_pool.hpp"

namespace host {

class PostgresConversationStorage final : public framework::BaseStorage {
public:
  explicit PostgresConversationStorage(std::shared_ptr<postgres::Pool> pool)
      : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> set_state(framework::StorageKey key,
                                         std::optional<std::string> state) override;
  boost::asio::awaitable<std::optional<std::string>> get_state(framework::StorageKey key) override;
  boost::asio::awaitable<void> set_data(framework::StorageKey key,
                                        boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> get_data(framework::StorageKey key) override;
  boost::asio::awaitable<boost::json::object> update_data(framework::StorageKey key,
                                                          boost::json::object data) override;

private:
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace host
