#pragma once

#include <unordered_map>

#include "framework/storage.hpp"

namespace framework {

// Keeps states and data in process memory; everything is lost when the process ends. Used from
// one event-loop thread.
class MemoryStorage final : public BaseStorage {
public:
  boost::asio::awaitable<void> set_state(StorageKey key, std::optional<std::string> state) override;
  boost::asio::awaitable<std::optional<std::string>> get_state(StorageKey key) override;
  boost::asio::awaitable<void> set_data(StorageKey key, boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> get_data(StorageKey key) override;
  boost::asio::awaitable<boost::json::object> update_data(StorageKey key,
                                                          boost::json::object data) override;

private:
  struct Record {
    std::optional<std::string> state;
    boost::json::object data;
  };
  std::unordered_map<StorageKey, Record, StorageKeyHash> records_;
};

}  // namespace framework
