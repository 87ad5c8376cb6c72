#pragma once

// Where conversation states and data live, keyed by bot, chat and user.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace framework {

struct StorageKey {
  std::int64_t bot_id = 0;
  std::int64_t chat_id = 0;
  std::int64_t user_id = 0;

  friend bool operator==(const StorageKey&, const StorageKey&) = default;
};

struct StorageKeyHash {
  std::size_t operator()(const StorageKey& key) const noexcept;
};

class BaseStorage {
public:
  virtual ~BaseStorage() = default;

  virtual boost::asio::awaitable<void> set_state(StorageKey key,
                                                 std::optional<std::string> state) = 0;
  virtual boost::asio::awaitable<std::optional<std::string>> get_state(StorageKey key) = 0;
  virtual boost::asio::awaitable<void> set_data(StorageKey key, boost::json::object data) = 0;
  virtual boost::asio::awaitable<boost::json::object> get_data(StorageKey key) = 0;
  // Merges `data` into the stored data (keys in `data` win) and returns the result.
  virtual boost::asio::awaitable<boost::json::object> update_data(StorageKey key,
                                                                  boost::json::object data);
};

}  // namespace framework
