#include "postgres_pool.hpp"

#include <algorithm>
#include <chrono>

namespace host::postgres {

std::shared_ptr<Pool> Pool::open(PoolOptions options,
                                 const std::function<void(Connection&)>& prepare) {
  Connection first = Connection::open(options.url);
  if (prepare) prepare(first);
  return std::make_shared<Pool>(std::move(options), std::move(first));
}

Pool::Pool(PoolOptions options, std::optional<Connection> first) : options_(std::move(options)) {
  const std::size_t connections = std::max<std::size_t>(options_.connections, 1);
  threads_.reserve(connections);
  try {
    threads_.emplace_back([this, connection = std::move(first)]() mutable {
      serve({.connection = std::move(connection)});
    });
    while (threads_.size() < connections) {
      threads_.emplace_back([this] { serve({}); });
    }
  } catch (...) {
    // No thread to spare: the ones started must not outlive the pool.
    stop();
    throw;
  }
}

Pool::~Pool() { stop(); }

void Pool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Pool::enqueue(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  ready_.notify_one();
}

Connection& Pool::usable(Held& held) {
  const std::uint64_t losses = losses_.load();
  if (held.connection && held.losses_seen < losses) held.connection.reset();
  if (!held.connection) {
    held.connection.emplace(Connection::open(options_.url));
    held.losses_seen = losses;
  }
  return *held.connection;
}

void Pool::serve(Held held) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Jobs given before the pool is destroyed still run: their callers wait for them.
      if (queue_.empty()) break;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Connection* ready = nullptr;
    try {
      ready = &usable(held);
    } catch (...) {
      job->fail(std::current_exception());
    }
    if (ready != nullptr) {
      const auto started = options_.transactions ? std::chrono::steady_clock::now()
                                                 : std::chrono::steady_clock::time_point();
      job->execute(*ready);
      if (options_.transactions) {
        options_.transactions->transaction_ended(std::chrono::steady_clock::now() - started);
      }
      if (held.connection->lost()) {
        // Made again for the next job, and so are the others' made before now.
        held.connection.reset();
        ++losses_;
      } else if (held.connection->in_transaction()) {
        // Work that left its transaction open must not hand it to the next job.
        try {
          held.connection->execute("ROLLBACK");
        } catch (...) {
          held.connection.reset();
        }
      }
    }
    job->complete();
  }
}

}  // namespace host::postgres
