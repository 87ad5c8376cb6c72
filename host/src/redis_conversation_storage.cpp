#include "host/redis_conversation_storage.hpp"

#include <utility>

#include <fmt/format.h>

#include "framework/errors.hpp"
#include "redis_connection.hpp"
#include "redis_conversation_layout.hpp"
#include "redis_reply.hpp"

namespace host {

using framework::StorageKey;

RedisConversationStorage::RedisConversationStorage(boost::asio::any_io_executor executor,
                                                   RedisAddress address,
                                                   RedisStorageOptions options)
    : key_prefix_(std::move(options.key_prefix)), ttl_(options.ttl),
      connection_(std::make_shared<redis::Connection>(
          std::move(executor), std::move(address),
          redis::ConnectionOptions{.command_timeout = options.command_timeout,
                                   .client_name = std::move(options.client_name)})) {}

RedisConversationStorage::~RedisConversationStorage() = default;

boost::asio::awaitable<std::vector<redis::Reply>> RedisConversationStorage::run(
    std::vector<redis::Command> commands) {
  std::vector<redis::Reply> replies;
  try {
    replies = co_await connection_->execute(std::move(commands));
  } catch (...) {
    framework::rethrow_translating_cancellation();
  }
  redis::raise_first_error(replies, connection_->server());
  co_return replies;
}

boost::asio::awaitable<void> RedisConversationStorage::set_state(StorageKey key,
                                                                 std::optional<std::string> state) {
  auto commands =
      redis::set_state_commands(redis::conversation_keys(key_prefix_, key), state, ttl_);
  co_await run(std::move(commands));
}

boost::asio::awaitable<std::optional<std::string>> RedisConversationStorage::get_state(
    StorageKey key) {
  std::vector<redis::Command> commands{
      redis::get_state_command(redis::conversation_keys(key_prefix_, key))};
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_state_reply(replies.front());
}

boost::asio::awaitable<void> RedisConversationStorage::set_data(StorageKey key,
                                                                boost::json::object data) {
  auto commands = redis::set_data_commands(redis::conversation_keys(key_prefix_, key), data, ttl_);
  co_await run(std::move(commands));
}

boost::asio::awaitable<boost::json::object> RedisConversationStorage::get_data(StorageKey key) {
  std::vector<redis::Command> commands{
      redis::get_data_command(redis::conversation_keys(key_prefix_, key))};
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_data_reply(replies.front());
}

boost::asio::awaitable<boost::json::object> RedisConversationStorage::update_data(
    StorageKey key, boost::json::object data) {
  auto commands =
      redis::update_data_commands(redis::conversation_keys(key_prefix_, key), data, ttl_);
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_update_data_replies(replies);
}

boost::asio::awaitable<void> RedisConversationStorage::ping() {
  std::vector<redis::Command> commands{{"PING"}};
  const auto replies = co_await run(std::move(commands));
  if (replies.front().text != "PONG") {
    throw framework::StorageUnavailable(
        fmt::format("Redis at {}: unexpected reply to PING", connection_->server()));
  }
}

std::shared_ptr<RedisConversationStorage> open_redis_conversation_storage(
    boost::asio::any_io_executor executor, std::string_view url, RedisStorageOptions options) {
  return std::make_shared<RedisConversationStorage>(std::move(executor), parse_redis_url(url),
                                                    std::move(options));
}

}  // namespace host
