#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "framework/state.hpp"
#include "framework/storage.hpp"

namespace framework {

// The conversation state and data of one chat and user.
class FSMContext {
public:
  FSMContext(BaseStorage& storage, StorageKey key) : storage_(&storage), key_(key) {}

  boost::asio::awaitable<void> set_state(const State& state);
  boost::asio::awaitable<void> set_state(std::optional<std::string> state);
  boost::asio::awaitable<std::optional<std::string>> get_state();
  // Merges the given keys into the conversation data: co_await state.update_data({{"amount", 500}})
  boost::asio::awaitable<boost::json::object> update_data(boost::json::object data);
  boost::asio::awaitable<void> set_data(boost::json::object data);
  boost::asio::awaitable<boost::json::object> get_data();
  // Forgets the state and the data.
  boost::asio::awaitable<void> clear();

  [[nodiscard]] const StorageKey& key() const noexcept { return key_; }

private:
  BaseStorage* storage_;
  StorageKey key_;
};

}  // namespace framework
