#pragma once

// A few connections to one PostgreSQL database, each owned by a thread of its own, and the jobs
// given to them. A job is `work(connection)`, run on whichever thread is free; its result (or its
// error) goes back to the caller's executor, so the event loop never waits for the server.
//
// Threads rather than libpq's asynchronous calls on Asio: a job is a short transaction of a few
// statements, each needing the answer to the one before. On a thread of its own that is plain
// sequential code with a Transaction that rolls back by itself, the same shape as the SQLite
// worker's jobs, and connecting (host names resolved, TLS negotiated) needs no state machine
// either. A few threads that mostly wait on a socket cost nothing beside the event loop.
//
// A connection that is lost is dropped after the job that found out and made again for the next
// job on that thread; a job that finds the server unreachable fails with DatabaseUnavailable.
// A lost connection most often means the server restarted or the network failed, which took the
// other threads' idle connections with it: they are dropped too, each before its next job, so
// that after an outage one job fails, not one per connection. Nothing is run again by the pool:
// only the caller knows whether its work may be.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "job_outcome.hpp"
#include "postgres_connection.hpp"
#include "host/transaction_observer.hpp"

namespace host::postgres {

struct PoolOptions {
  // The connection URL; a secret, never logged.
  std::string url;
  // Connections, so jobs, at once. A bot's job is a short transaction; a few keep the server's
  // connection slots for the other replicas.
  std::size_t connections = 4;
  // Told how long each job took; none by default.
  std::shared_ptr<TransactionObserver> transactions;
};

class Pool {
public:
  // Connects one connection at once, so that a wrong URL or an unreachable server fails here,
  // and runs `prepare` on it (the schema's migrations); the other connections are made on first
  // use.
  static std::shared_ptr<Pool> open(PoolOptions options,
                                    const std::function<void(Connection&)>& prepare = {});

  // Starts the threads, the first on `first` (when given), the others without a connection yet.
  Pool(PoolOptions options, std::optional<Connection> first);
  // Jobs already given still run: their callers wait for them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work(connection)` on one of the pool's threads and gives its result.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(Work work);

private:
  class Job {
  public:
    virtual ~Job() = default;
    // Runs the work and keeps its result or its error.
    virtual void execute(Connection& connection) noexcept = 0;
    // The job could not run (no connection): this is its error.
    virtual void fail(std::exception_ptr error) noexcept = 0;
    // Hands the outcome to the waiting caller, on the caller's executor.
    virtual void complete() = 0;
  };
  template <class Result, class Work, class Handler>
  class TypedJob;

  void enqueue(std::unique_ptr<Job> job);
  // Lets the threads finish the jobs given and joins them.
  void stop();
  // A thread's connection, and the count of lost connections when it was made.
  struct Held {
    std::optional<Connection> connection;
    std::uint64_t losses_seen = 0;
  };
  void serve(Held held);
  // The thread's connection, made again when there is none or it predates a loss.
  Connection& usable(Held& held);

  PoolOptions options_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::atomic<std::uint64_t> losses_{0};  // connections found lost so far
  std::vector<std::thread> threads_;
};

template <class Result, class Work, class Handler>
class Pool::TypedJob final : public Job {
public:
  TypedJob(Work work, Handler handler) : work_(std::move(work)), outcome_(std::move(handler)) {}

  void execute(Connection& connection) noexcept override { outcome_.run(work_, connection); }
  void fail(std::exception_ptr error) noexcept override { outcome_.fail(std::move(error)); }
  void complete() override { outcome_.complete(); }

private:
  Work work_;
  detail::JobOutcome<Result, Handler> outcome_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> Pool::run(Work work) {
  using Result = std::invoke_result_t<Work&, Connection&>;
  auto initiate = [this](auto handler, Work work) {
    using Handler = decltype(handler);
    enqueue(std::make_unique<TypedJob<Result, Work, Handler>>(std::move(work), std::move(handler)));
  };
  if constexpr (std::is_void_v<Result>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        initiate, boost::asio::use_awaitable, std::move(work));
  } else {
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Result)>(
        initiate, boost::asio::use_awaitable, std::move(work));
  }
}

}  // namespace host::postgres
