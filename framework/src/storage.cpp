#include "framework/storage.hpp"

#include <functional>

namespace framework {

std::size_t StorageKeyHash::operator()(const StorageKey& key) const noexcept {
  std::size_t seed = std::hash<std::int64_t>{}(key.bot_id);
  for (std::int64_t part : {key.chat_id, key.user_id}) {
    seed ^= std::hash<std::int64_t>{}(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

boost::asio::awaitable<boost::json::object> BaseStorage::update_data(StorageKey key,
                                                                     boost::json::object data) {
  boost::json::object merged = co_await get_data(key);
  for (auto& [name, value] : data) merged[name] = std::move(value);
  co_await set_data(key, merged);
  co_return merged;
}

}  // namespace framework
