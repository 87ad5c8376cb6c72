#pragma once

// The thread that owns the host's SQLite connection. Every statement runs there, so the event
// loop never waits for the disk; the caller resumes on its own executor. The users and payments,
// the inbox and the conversations share one worker: one connection, one order of writes.
//
// Writes that arrive while the thread is busy are run together in one transaction, each in a
// savepoint of its own: one commit, so one sync to disk, for all of them (a group commit). A
// write that fails is rolled back alone; when the commit fails, every write of the group fails
// with its error. Nobody learns of a result before it has committed. Reads run outside the
// group's transaction, so that they see only what has committed and need no write lock: while
// another process holds the database's write lock they still answer.
//
// A read is first tried at once on the caller's thread, on a second connection of its own that
// never waits for a lock (in WAL mode a reader only meets one while the log is being recovered
// or reset), so that it does not queue behind writes: one waiting for another process's lock
// (up to the busy timeout), or a sync to disk. When that connection is busy (another thread is
// reading on it) or the database answers busy or unavailable, the read goes to the worker's
// thread as before, which waits for locks and gives the error that counts.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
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
#include "sqlite_connection.hpp"
#include "host/database_errors.hpp"
#include "host/transaction_observer.hpp"

namespace host::sqlite {

// How far a committed write is kept. The connection runs in WAL mode with synchronous=NORMAL:
// a commit is in the log at once, so it survives a crash of the bot, and the log is synced to
// disk at checkpoints. A group holding a power_loss write is committed with synchronous=FULL
// instead, which syncs the log, and so every commit before it, before anyone is told.
enum class Durability {
  // Survives a crash of the bot; a crash of the machine or a power cut may lose the last
  // commits. Conversations, users, outcomes and notices: what such a loss costs is an answer
  // shown again or a step to take again.
  process_crash,
  // Also survives a power cut. Updates confirmed to Telegram (it will not send them again) and
  // credits (the user is told of them).
  power_loss,
};

class Worker {
public:
  // Opens the database at `path` on the worker's thread and runs `prepare` there (the schema's
  // migrations) before anything else.
  // `transactions`, when given, is told how long each group took.
  static std::shared_ptr<Worker> open(const std::string& path,
                                      std::function<void(Connection&)> prepare,
                                      std::shared_ptr<TransactionObserver> transactions = nullptr);
  // The same for a file this process may only read (Connection::open_read_only): every read
  // runs on the worker's thread, and a write fails.
  static std::shared_ptr<Worker> open_read_only(const std::string& path,
                                                std::function<void(Connection&)> prepare);

  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs `work(connection)` on the worker's thread; gives its result once it has committed.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(
      Work work, Durability durability = Durability::process_crash) {
    return submit(std::move(work), false, durability);
  }
  // The same for work that only reads. It may run twice (once here, once on the worker's
  // thread), so it must not consume what it captured.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> read(Work work) {
    using Result = std::invoke_result_t<Work&, Connection&>;
    if constexpr (std::is_void_v<Result>) {
      if (read_here(work)) co_return;
      co_await submit(std::move(work), true, Durability::process_crash);
    } else {
      if (auto result = read_here(work)) co_return std::move(*result);
      co_return co_await submit(std::move(work), true, Durability::process_crash);
    }
  }

  // The most pieces of work committed together.
  static constexpr std::size_t kMaxGroup = 256;

private:
  class Job {
  public:
    Job(bool read_only, Durability durability) : read_only(read_only), durability(durability) {}
    virtual ~Job() = default;
    // Runs the work and keeps its result or its error; false when it failed.
    virtual bool execute(Connection& connection) = 0;
    // The work's transaction did not commit: its result is void and this is its error.
    virtual void fail(std::exception_ptr error) = 0;
    // Hands the outcome to the waiting caller, on the caller's executor.
    virtual void complete() = 0;

    const bool read_only;
    const Durability durability;
  };
  template <class Result, class Work, class Handler>
  class TypedJob;

  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> submit(Work work, bool read_only,
                                                                          Durability durability);
  // The read's result when it could be answered on the caller's thread (true for a void one).
  template <class Work>
  auto read_here(Work& work)
      -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<Work&, Connection&>>,
                                          bool, std::invoke_result_t<Work&, Connection&>>>;
  Connection* reader();
  static std::shared_ptr<Worker> start(const std::string& path, bool read_only,
                                       std::function<void(Connection&)> prepare,
                                       std::shared_ptr<TransactionObserver> transactions);
  void enqueue(std::unique_ptr<Job> job);
  void loop();
  void run_group(std::vector<std::unique_ptr<Job>>& group);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<Job>> queue_;
  bool stopping_ = false;
  std::optional<Connection> connection_;  // opened, used and closed only on the thread
  std::thread thread_;

  std::string path_;
  std::shared_ptr<TransactionObserver> transactions_;  // set before the thread starts
  // The callers' read connection, used by one thread at a time under reader_mutex_; opened on
  // first use. Off for a private in-memory database, which a second connection cannot see, and
  // after it failed to open.
  std::mutex reader_mutex_;
  std::optional<Connection> reader_;
  bool reader_usable_ = false;
};

template <class Work>
auto Worker::read_here(Work& work)
    -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<Work&, Connection&>>,
                                        bool, std::invoke_result_t<Work&, Connection&>>> {
  using Result = std::invoke_result_t<Work&, Connection&>;
  std::unique_lock lock(reader_mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  Connection* connection = reader();
  if (connection == nullptr) return std::nullopt;
  try {
    if constexpr (std::is_void_v<Result>) {
      work(*connection);
      return true;
    } else {
      return work(*connection);
    }
  } catch (const DatabaseUnavailable&) {
    return std::nullopt;
  }
}

template <class Result, class Work, class Handler>
class Worker::TypedJob final : public Job {
public:
  TypedJob(bool read_only, Durability durability, Work work, Handler handler)
      : Job(read_only, durability), work_(std::move(work)), outcome_(std::move(handler)) {}

  bool execute(Connection& connection) override { return outcome_.run(work_, connection); }
  void fail(std::exception_ptr error) override { outcome_.fail(std::move(error)); }
  void complete() override { outcome_.complete(); }

private:
  Work work_;
  detail::JobOutcome<Result, Handler> outcome_;
};

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> Worker::submit(
    Work work, bool read_only, Durability durability) {
  using Result = std::invoke_result_t<Work&, Connection&>;
  auto initiate = [this, read_only, durability](auto handler, Work work) {
    using Handler = decltype(handler);
    enqueue(std::make_unique<TypedJob<Result, Work, Handler>>(read_only, durability,
                                                              std::move(work), std::move(handler)));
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

}  // namespace host::sqlite
