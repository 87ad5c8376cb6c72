#include "framework/memory_storage.hpp"

namespace framework {

boost::asio::awaitable<void> MemoryStorage::set_state(StorageKey key,
                                                      std::optional<std::string> state) {
  records_[key].state = std::move(state);
  co_return;
}

boost::asio::awaitable<std::optional<std::string>> MemoryStorage::get_state(StorageKey key) {
  auto it = records_.find(key);
  co_return it == records_.end() ? std::nullopt : it->second.state;
}

boost::asio::awaitable<void> MemoryStorage::set_data(StorageKey key, boost::json::object data) {
  records_[key].data = std::move(data);
  co_return;
}

boost::asio::awaitable<boost::json::object> MemoryStorage::get_data(StorageKey key) {
  auto it = records_.find(key);
  co_return it == records_.end() ? boost::json::object{} : it->second.data;
}

boost::asio::awaitable<boost::json::object> MemoryStorage::update_data(StorageKey key,
                                                                       boost::json::object data) {
  auto& stored = records_[key].data;
  for (auto& [name, value] : data) stored[name] = std::move(value);
  co_return stored;
}

}  // namespace framework
