#pragma once

// The thread that owns the host's SQLite connection. Every statement runs there, so the event
// loop never waits for the disk; the caller resumes on its own executor. The users and payments,
// the inbox and the conversations share one worker: one connection, one order of writes.

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/errors.hpp"
#include "sqlite_connection.hpp"

namespace host::sqlite {

class Worker {
public:
  // Opens the database at `path` on the worker's thread and runs `schema` there.
  static std::shared_ptr<Worker> open(const std::string& path, const char* schema) {
    auto worker = std::make_shared<Worker>();
    std::packaged_task<void()> opening([&worker, &path, schema] {
      worker->connection_.emplace(Connection::open(path));
      worker->connection_->execute(schema);
    });
    auto opened = opening.get_future();
    boost::asio::post(worker->pool_, std::move(opening));
    opened.get();
    return worker;
  }

  Worker() = default;
  ~Worker() {
    boost::asio::post(pool_, [this] { connection_.reset(); });
    pool_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work(connection)` on the worker's thread.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(Work work) {
    using Result = std::invoke_result_t<Work&, Connection&>;
    // Named, not temporaries: GCC 12 destroys a lambda or braced temporary that is an argument
    // inside a co_await expression twice.
    auto on_pool = [this, work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
      co_return work(*connection_);
    };
    auto operation = boost::asio::co_spawn(pool_, std::move(on_pool), boost::asio::use_awaitable);
    co_return co_await framework::translate_cancellation(std::move(operation));
  }

private:
  boost::asio::thread_pool pool_{1};
  std::optional<Connection> connection_;  // opened, used and closed only on the pool's thread
};

}  // namespace host::sqlite
