#pragma once

// The other way to run hiredis, for the benchmark only: a blocking redisContext on a thread of
// its own, as the SQLite database runs. The calls queue for the thread; each time it wakes it
// takes every call waiting, sends all their commands in one write and reads the replies, so that
// it pipelines the way the event-loop connection does. The caller resumes on its own executor.
// The same keys and commands as host::RedisConversationStorage; no reconnection, no timeout.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/storage.hpp"
#include "host/redis_url.hpp"
#include "redis_reply.hpp"

struct redisContext;

namespace bench {

class ThreadedRedisStorage final : public framework::BaseStorage {
public:
  ThreadedRedisStorage(const host::RedisAddress& address, std::string key_prefix,
                       std::chrono::seconds ttl);
  ~ThreadedRedisStorage() override;

  boost::asio::awaitable<void> set_state(framework::StorageKey key,
                                         std::optional<std::string> state) override;
  boost::asio::awaitable<std::optional<std::string>> get_state(framework::StorageKey key) override;
  boost::asio::awaitable<void> set_data(framework::StorageKey key,
                                        boost::json::object data) override;
  boost::asio::awaitable<boost::json::object> get_data(framework::StorageKey key) override;
  boost::asio::awaitable<boost::json::object> update_data(framework::StorageKey key,
                                                          boost::json::object data) override;

private:
  using Replies = std::vector<host::redis::Reply>;

  class Call {
  public:
    explicit Call(std::vector<host::redis::Command> commands) : commands(std::move(commands)) {}
    virtual ~Call() = default;
    virtual void complete(std::exception_ptr failure, Replies replies) = 0;
    std::vector<host::redis::Command> commands;
  };

  template <class Handler>
  class TypedCall final : public Call {
  public:
    TypedCall(std::vector<host::redis::Command> commands, Handler handler)
        : Call(std::move(commands)), handler_(std::move(handler)),
          executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                        boost::asio::execution::outstanding_work.tracked)) {}
    void complete(std::exception_ptr failure, Replies replies) override {
      boost::asio::post(executor_, [handler = std::move(handler_), failure,
                                    replies = std::move(replies)]() mutable {
        std::move(handler)(failure, std::move(replies));
      });
    }

  private:
    Handler handler_;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        executor_;
  };

  boost::asio::awaitable<Replies> execute(std::vector<host::redis::Command> commands) {
    auto initiate = [this](auto handler, std::vector<host::redis::Command> commands) {
      enqueue(
          std::make_unique<TypedCall<decltype(handler)>>(std::move(commands), std::move(handler)));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, Replies)>(
        initiate, boost::asio::use_awaitable, std::move(commands));
  }

  boost::asio::awaitable<Replies> run(std::vector<host::redis::Command> commands);
  void enqueue(std::unique_ptr<Call> call);
  void loop();

  std::string key_prefix_;
  std::chrono::seconds ttl_;
  std::string server_;
  std::unique_ptr<redisContext, void (*)(redisContext*)> context_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Call>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace bench
