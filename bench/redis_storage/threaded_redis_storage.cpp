#include "threaded_redis_storage.hpp"

#include <stdexcept>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "framework/errors.hpp"
#include "redis_conversation_layout.hpp"

namespace bench {

namespace redis = host::redis;

ThreadedRedisStorage::ThreadedRedisStorage(const host::RedisAddress& address,
                                           std::string key_prefix, std::chrono::seconds ttl)
    : key_prefix_(std::move(key_prefix)), ttl_(ttl), server_(address.describe()),
      context_(redisConnect(address.host.c_str(), address.port), &redisFree) {
  if (!context_ || context_->err != 0) throw std::runtime_error("cannot connect to " + server_);
  if (address.database != 0) {
    freeReplyObject(redisCommand(context_.get(), "SELECT %d", address.database));
  }
  thread_ = std::thread([this] { loop(); });
}

ThreadedRedisStorage::~ThreadedRedisStorage() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_one();
  thread_.join();
}

void ThreadedRedisStorage::enqueue(std::unique_ptr<Call> call) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
  }
  ready_.notify_one();
}

void ThreadedRedisStorage::loop() {
  std::vector<const char*> arguments;
  std::vector<std::size_t> lengths;
  for (;;) {
    std::deque<std::unique_ptr<Call>> calls;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      calls.swap(queue_);
    }
    for (const auto& call : calls) {
      for (const auto& command : call->commands) {
        arguments.clear();
        lengths.clear();
        for (const auto& argument : command) {
          arguments.push_back(argument.data());
          lengths.push_back(argument.size());
        }
        redisAppendCommandArgv(context_.get(), static_cast<int>(arguments.size()), arguments.data(),
                               lengths.data());
      }
    }
    for (const auto& call : calls) {
      Replies replies;
      std::exception_ptr failure;
      for (std::size_t i = 0; i < call->commands.size(); ++i) {
        void* reply = nullptr;
        if (redisGetReply(context_.get(), &reply) != REDIS_OK) {
          failure = std::make_exception_ptr(
              framework::StorageUnavailable("Redis at " + server_ + ": lost"));
          break;
        }
        replies.push_back(redis::copy_reply(*static_cast<redisReply*>(reply)));
        freeReplyObject(reply);
      }
      call->complete(failure, std::move(replies));
    }
  }
}

boost::asio::awaitable<ThreadedRedisStorage::Replies> ThreadedRedisStorage::run(
    std::vector<redis::Command> commands) {
  Replies replies = co_await execute(std::move(commands));
  redis::raise_first_error(replies, server_);
  co_return replies;
}

boost::asio::awaitable<void> ThreadedRedisStorage::set_state(framework::StorageKey key,
                                                             std::optional<std::string> state) {
  auto commands =
      redis::set_state_commands(redis::conversation_keys(key_prefix_, key), state, ttl_);
  co_await run(std::move(commands));
}

boost::asio::awaitable<std::optional<std::string>> ThreadedRedisStorage::get_state(
    framework::StorageKey key) {
  std::vector<redis::Command> commands{
      redis::get_state_command(redis::conversation_keys(key_prefix_, key))};
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_state_reply(replies.front());
}

boost::asio::awaitable<void> ThreadedRedisStorage::set_data(framework::StorageKey key,
                                                            boost::json::object data) {
  auto commands = redis::set_data_commands(redis::conversation_keys(key_prefix_, key), data, ttl_);
  co_await run(std::move(commands));
}

boost::asio::awaitable<boost::json::object> ThreadedRedisStorage::get_data(
    framework::StorageKey key) {
  std::vector<redis::Command> commands{
      redis::get_data_command(redis::conversation_keys(key_prefix_, key))};
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_data_reply(replies.front());
}

boost::asio::awaitable<boost::json::object> ThreadedRedisStorage::update_data(
    framework::StorageKey key, boost::json::object data) {
  auto commands =
      redis::update_data_commands(redis::conversation_keys(key_prefix_, key), data, ttl_);
  const auto replies = co_await run(std::move(commands));
  co_return redis::read_update_data_replies(replies);
}

}  // namespace bench
