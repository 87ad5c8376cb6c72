#pragma once

// Conversation states and data in Redis, so that several replicas of the bot behind one load
// balancer share them: a conversation goes on at whichever replica its next update reaches.
//
// Each call is one round trip on one connection per storage, shared by every chat (their
// commands pipelined, on the caller's executor); a write and the merge of update_data are one
// MULTI/EXEC each, atomic against every other replica's. Both keys of a conversation expire a
// TTL after its last write. When Redis cannot be reached, refuses the login, answers an error
// that says it cannot serve now (out of memory, loading, a read-only replica) or does not answer
// within the command timeout, a call raises framework::StorageUnavailable, and the next call
// connects again. Texts name the server, never the password.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "framework/errors.hpp"
#include "framework/storage.hpp"
#include "host/redis_url.hpp"

namespace host {

namespace redis {
class Connection;
struct Reply;
using Command = std::vector<std::string>;
}  // namespace redis

// No connection to Redis could be made, or it broke or timed out, and not because the server
// refused the login or the database: nothing says a setting is wrong.
class RedisUnreachable : public framework::StorageUnavailable {
public:
  using framework::StorageUnavailable::StorageUnavailable;
};

struct RedisStorageOptions {
  // The keys are {key_prefix}:{bot}:{chat}:{user}:state and ...:data.
  std::string key_prefix = "stars:conversation";
  // How long a conversation is kept after its last write; zero: for ever.
  std::chrono::seconds ttl{std::chrono::days(7)};
  std::chrono::milliseconds command_timeout{5000};
  // The connection's name in Redis's CLIENT LIST.
  std::string client_name = "stars-bot";
};

class RedisConversationStorage final : public framework::BaseStorage {
public:
  // Connects at the first call, on `executor`; the calls come from coroutines on its thread.
  RedisConversationStorage(boost::asio::any_io_executor executor, RedisAddress address,
                           RedisStorageOptions options = {});
  ~RedisConversationStorage() override;
  RedisConversationStorage(const RedisConversationStorage&) = delete;
  RedisConversationStorage& operator=(const RedisConversationStorage&) = delete;

  boost::asio::awaitable<void> set_state(framework::StorageKey key,
                                         std::optional<std::string> state) override;
  boost::asio::awaitable<std::optional<std::string>> get_state(framework::StorageKey key) override;
  boost::asio::awaitable<void> set_data(framework::StorageKey key,
                                        boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> get_data(framework::StorageKey key) override;
  boost::asio::awaitable<boost::json::object> update_data(framework::StorageKey key,
                                                          boost::json::object data) override;

  // Connects when not connected and asks for PONG: RedisUnreachable when the server cannot be
  // reached, StorageUnavailable when it refuses the login or has no such database. The bot checks
  // this at start.
  boost::asio::awaitable<void> ping();

private:
  boost::asio::awaitable<std::vector<redis::Reply>> run(std::vector<redis::Command> commands);

  std::string key_prefix_;
  std::chrono::seconds ttl_;
  std::shared_ptr<redis::Connection> connection_;
};

// The storage for a redis:// URL (parse_redis_url; framework::Error when it cannot be read).
std::shared_ptr<RedisConversationStorage> open_redis_conversation_storage(
    boost::asio::any_io_executor executor, std::string_view url, RedisStorageOptions options = {});

}  // namespace host
