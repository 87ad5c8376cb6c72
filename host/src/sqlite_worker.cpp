#include "sqlite_worker.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace host::sqlite {

std::shared_ptr<Worker> Worker::open(const std::string& path,
                                     std::function<void(Connection&)> prepare,
                                     std::shared_ptr<TransactionObserver> transactions) {
  return start(path, false, std::move(prepare), std::move(transactions));
}

std::shared_ptr<Worker> Worker::open_read_only(const std::string& path,
                                               std::function<void(Connection&)> prepare) {
  return start(path, true, std::move(prepare), nullptr);
}

std::shared_ptr<Worker> Worker::start(const std::string& path, bool read_only,
                                      std::function<void(Connection&)> prepare,
                                      std::shared_ptr<TransactionObserver> transactions) {
  auto worker = std::make_shared<Worker>();
  worker->path_ = path;
  worker->transactions_ = std::move(transactions);
  // A read-only file may need the opening's fallback (open_read_only): one connection does.
  worker->reader_usable_ = !read_only && !path.empty() && path != ":memory:";
  // Shared: the thread may still be inside set_value() when open() has returned.
  auto opened = std::make_shared<std::promise<void>>();
  auto opening = opened->get_future();
  worker->thread_ =
      std::thread([raw = worker.get(), path, read_only, prepare = std::move(prepare), opened] {
        try {
          raw->connection_.emplace(read_only ? Connection::open_read_only(path)
                                             : Connection::open(path));
          prepare(*raw->connection_);
        } catch (...) {
          raw->connection_.reset();
          opened->set_exception(std::current_exception());
          return;
        }
        opened->set_value();
        raw->loop();
      });
  try {
    opening.get();
  } catch (...) {
    worker->thread_.join();
    throw;
  }
  return worker;
}

// Call with reader_mutex_ held, as read_here() does: reader_ and reader_usable_ have no other
// guard once the worker runs.
Connection* Worker::reader() {
  if (!reader_usable_) return nullptr;
  if (!reader_) {
    try {
      reader_.emplace(Connection::open_reader(path_));
    } catch (const std::exception&) {
      // The worker's thread reads instead, and reports what is wrong with the database.
      reader_usable_ = false;
      return nullptr;
    }
  }
  return &*reader_;
}

Worker::~Worker() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that loop() cannot miss it between testing its condition and going to
    // sleep.
    stopping_ = true;
  }
  ready_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Worker::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void Worker::loop() {
  std::vector<std::unique_ptr<Job>> group;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Work queued before the worker is destroyed still runs: its callers wait for it.
      if (queue_.empty()) break;
      while (!queue_.empty() && group.size() < kMaxGroup) {
        group.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    const auto started =
        transactions_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    run_group(group);
    if (transactions_) transactions_->transaction_ended(std::chrono::steady_clock::now() - started);
    group.clear();
  }
  connection_.reset();
}

namespace {

// synchronous=FULL while it lives; the connection's setting is NORMAL otherwise.
class SyncForCommit {
public:
  explicit SyncForCommit(Connection& connection) : connection_(connection) {
    connection_.execute("PRAGMA synchronous = FULL");
  }
  // Uses sqlite3_exec and ignores its result, because a destructor must not throw.
  ~SyncForCommit() {
    sqlite3_exec(connection_.get(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
  }
  SyncForCommit(const SyncForCommit&) = delete;
  SyncForCommit& operator=(const SyncForCommit&) = delete;

private:
  Connection& connection_;
};

}  // namespace

// For write A, read B and write C, B runs and completes first, then A and C share a transaction. B
// therefore does not see A, though A was queued earlier. Writes keep their order among themselves.
void Worker::run_group(std::vector<std::unique_ptr<Job>>& group) {
  Connection& connection = *connection_;
  sqlite3* db = connection.get();
  std::vector<std::unique_ptr<Job>> jobs;  // the writes
  for (auto& job : group) {
    if (!job->read_only) {
      jobs.push_back(std::move(job));
      continue;
    }
    job->execute(connection);
    job->complete();
  }
  if (jobs.empty()) return;
  const bool power_loss = std::any_of(jobs.begin(), jobs.end(), [](const auto& job) {
    return job->durability == Durability::power_loss;
  });
  const auto complete_all = [&] {
    for (auto& job : jobs) job->complete();
  };
  // Set outside the transaction, for its commit only.
  std::optional<SyncForCommit> sync;
  try {
    if (power_loss) sync.emplace(connection);
  } catch (...) {
    for (auto& job : jobs) job->fail(std::current_exception());
    complete_all();
    return;
  }
  if (jobs.size() == 1) {
    jobs.front()->execute(connection);
    complete_all();
    return;
  }

  // Replaces results that jobs already hold from execute(), since none of them was committed.
  const auto fail_all = [&](const std::exception_ptr& error) {
    for (auto& job : jobs) job->fail(error);
    complete_all();
  };
  try {
    // IMMEDIATE takes the write lock now, so a lock held elsewhere shows before any job has run.
    connection.execute("BEGIN IMMEDIATE");
  } catch (...) {
    fail_all(std::current_exception());
    return;
  }
  for (auto& job : jobs) {
    std::exception_ptr broken;
    try {
      connection.execute("SAVEPOINT job");
      if (!job->execute(connection)) {
        if (sqlite3_get_autocommit(db) != 0) {
          // SQLite rolled back the whole transaction (a full disk or an I/O error does): what
          // ran before in this group is gone too.
          fail(db);
        }
        // ROLLBACK TO undoes the job's changes but leaves the savepoint open, so RELEASE is needed
        // on both paths before the name is used again. The failed job keeps its own error and the
        // next one runs.
        connection.execute("ROLLBACK TO job");
      }
      connection.execute("RELEASE job");
    } catch (...) {
      broken = std::current_exception();
    }
    if (broken) {
      if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      fail_all(broken);
      return;
    }
  }
  try {
    connection.execute("COMMIT");
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    // A failed COMMIT can leave the transaction open, and the next group's BEGIN would then fail.
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    fail_all(error);
    return;
  }
  complete_all();
}

}  // namespace host::sqlite
