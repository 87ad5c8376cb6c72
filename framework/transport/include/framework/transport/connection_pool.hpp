#pragma once

// The Bot API client's connections: never more than a cap open at once (in use, idle or being
// opened), the idle ones reused most recently used first, and the calls that find the cap
// reached queued in the order they came, each woken alone when a connection or a slot is free
// for it. Used from one executor (one thread): nothing here is locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "framework/errors.hpp"

namespace framework::transport {

struct PoolLimits {
  // Connections open at once: in use, idle and being opened.
  std::size_t max_connections = 64;
  // An idle connection that has not been used for this long is closed rather than reused: the
  // server is about to close it, if it has not already (nginx's keepalive_timeout).
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
};

// `Connection` has `bool still_open() const`: false when the server closed it while it was idle.
template <class Connection>
class ConnectionPool {
  struct State;

public:
  using Clock = std::chrono::steady_clock;

  // One slot under the cap, from acquire() until keep_alive() or the lease's end. It comes with
  // the pool's connection for it, or with none: then its holder opens one and sets it.
  class Lease {
  public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    // Without keep_alive() the connection is closed and its slot freed for the next call.
    ~Lease() {
      if (state_) state_->release(std::move(connection_), false);
    }

    [[nodiscard]] Connection* connection() const noexcept { return connection_.get(); }
    // Replaces the connection, closing the one the lease had.
    void set_connection(std::unique_ptr<Connection> connection) noexcept {
      connection_ = std::move(connection);
    }
    // The server keeps the connection open: it goes to the next call. Ends the lease.
    void keep_alive() {
      if (auto state = std::move(state_)) state->release(std::move(connection_), true);
    }

  private:
    friend class ConnectionPool;
    Lease(std::shared_ptr<State> state, std::unique_ptr<Connection> connection) noexcept
        : state_(std::move(state)), connection_(std::move(connection)) {}

    std::shared_ptr<State> state_;
    std::unique_ptr<Connection> connection_;
  };

  // Limits out of range are brought into it: at least one connection, no negative timeout.
  ConnectionPool(boost::asio::any_io_executor executor, PoolLimits limits)
      : state_(std::make_shared<State>(std::move(executor), limits)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // A slot under the cap, with the most recently used idle connection that is still open and
  // not too old, if there is one. When every slot is taken it waits behind the calls that came
  // first; a cancelled wait leaves the queue and throws framework::Cancelled.
  boost::asio::awaitable<Lease> acquire() {
    // The frame keeps the state: a lease may outlive the pool (a coroutine frame destroyed with
    // its io_context after the client).
    const std::shared_ptr<State> state = state_;
    if (auto lease = state->try_acquire()) co_return std::move(*lease);
    co_return co_await state->wait();
  }

  [[nodiscard]] std::size_t open() const noexcept { return state_->leased + state_->idle.size(); }
  [[nodiscard]] std::size_t idle() const noexcept { return state_->idle.size(); }
  [[nodiscard]] std::size_t waiting() const noexcept { return state_->waiters.size(); }

private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  // A queued call, in the frame of its acquire(). Its own timer wakes it, so that a free slot
  // wakes one call, not every call that waits.
  struct Waiter {
    enum class Stage { queued, granted, taken };
    explicit Waiter(const boost::asio::any_io_executor& executor)
        : wake(executor, Clock::time_point::max()) {}
    boost::asio::steady_timer wake;
    typename std::list<Waiter*>::iterator place;
    Stage stage = Stage::queued;
    std::unique_ptr<Connection> connection;  // with the slot, when the server kept it open
  };

  struct State : std::enable_shared_from_this<State> {
    State(boost::asio::any_io_executor pool_executor, PoolLimits given)
        : limits(given), expiry(pool_executor), executor(std::move(pool_executor)) {
      if (limits.max_connections == 0) limits.max_connections = 1;
      if (limits.idle_timeout < Clock::duration::zero()) limits.idle_timeout = {};
    }

    std::optional<Lease> try_acquire() {
      close_expired(Clock::now());
      // Behind calls already waiting, however a slot came free.
      if (!waiters.empty()) return std::nullopt;
      if (auto connection = take_idle()) return lease(std::move(connection));
      if (leased + idle.size() < limits.max_connections) return lease(nullptr);
      return std::nullopt;
    }

    Lease lease(std::unique_ptr<Connection> connection) {
      ++leased;
      update_expiry();
      return Lease(this->shared_from_this(), std::move(connection));
    }

    // However the wait ends (granted, cancelled, an exception, or the frame destroyed without
    // being resumed), the waiter leaves the queue, and a slot granted to it and not taken goes
    // on to the next waiter.
    struct Leave {
      State& state;
      Waiter& waiter;
      Leave(State& pool_state, Waiter& queued) : state(pool_state), waiter(queued) {}
      Leave(const Leave&) = delete;
      Leave& operator=(const Leave&) = delete;
      ~Leave() {
        if (waiter.stage == Waiter::Stage::queued) {
          state.waiters.erase(waiter.place);
        } else if (waiter.stage == Waiter::Stage::granted) {
          const bool reusable = waiter.connection != nullptr;
          state.release(std::move(waiter.connection), reusable);
        }
      }
    };

    boost::asio::awaitable<Lease> wait() {
      const std::shared_ptr<State> self = this->shared_from_this();
      Waiter waiter(executor);
      waiters.push_back(&waiter);
      waiter.place = std::prev(waiters.end());
      const Leave leave(*this, waiter);

      bool cancelled = false;
      for (;;) {
        // Checked before each wait too: Asio would refuse to start the wait of a cancelled
        // call, with an exception of its own.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        cancelled = cancellation.cancelled() != boost::asio::cancellation_type::none;
        if (cancelled || waiter.stage != Waiter::Stage::queued) break;
        boost::system::error_code woken;  // a grant cancels the wait, and so does a cancellation
        co_await waiter.wake.async_wait(
            boost::asio::redirect_error(boost::asio::use_awaitable, woken));
      }
      // A grant that arrived as the call was cancelled goes to the next waiter (by `leave`).
      if (cancelled) throw Cancelled{};

      waiter.stage = Waiter::Stage::taken;
      std::unique_ptr<Connection> connection = std::move(waiter.connection);
      if (connection && !connection->still_open()) connection.reset();
      // A connection may have come back to the pool while this slot had none.
      if (!connection) {
        close_expired(Clock::now());
        connection = take_idle();
      }
      update_expiry();
      co_return Lease(self, std::move(connection));
    }

    // The end of a lease: its slot, with the connection when `reusable`, goes to the first
    // waiter, else the connection goes idle and the slot is free.
    void release(std::unique_ptr<Connection> connection, bool reusable) {
      if (!reusable) connection.reset();  // closes it
      if (!waiters.empty()) {
        Waiter& first = *waiters.front();
        waiters.pop_front();
        first.stage = Waiter::Stage::granted;
        first.connection = std::move(connection);
        first.wake.cancel();
        return;
      }
      --leased;
      const auto now = Clock::now();
      if (connection) idle.push_back({std::move(connection), now});
      close_expired(now);
      update_expiry();
    }

    // The most recently used idle connection is the likeliest to be still open, and reusing it
    // first lets the others age out when the load falls.
    std::unique_ptr<Connection> take_idle() {
      while (!idle.empty()) {
        std::unique_ptr<Connection> connection = std::move(idle.back().connection);
        idle.pop_back();
        if (connection->still_open()) return connection;
      }
      return nullptr;
    }

    [[nodiscard]] Clock::time_point expires(Clock::time_point since) const {
      if (limits.idle_timeout >= Clock::time_point::max() - since) return Clock::time_point::max();
      return since + limits.idle_timeout;
    }

    // Idle connections are ordered by their last use, the oldest in front.
    void close_expired(Clock::time_point now) {
      while (!idle.empty() && expires(idle.front().since) <= now) idle.pop_front();
    }

    // Idle connections are closed when they expire only while a call is in flight (in polling
    // mode the long poll always is). With none, the timer is not left waiting: the event loop
    // must be able to run out of work when the bot stops, so then they are closed at the next
    // call instead, before any is reused.
    void update_expiry() {
      std::optional<Clock::time_point> due;
      if (leased > 0 && !idle.empty()) due = expires(idle.front().since);
      if (due == expiry_due) return;
      expiry_due = due;
      ++expiry_generation;  // a wait started before is stale
      if (!due) {
        expiry.cancel();
        return;
      }
      expiry.expires_at(*due);
      expiry.async_wait([weak = this->weak_from_this(),
                         generation = expiry_generation](const boost::system::error_code&) {
        const auto state = weak.lock();
        if (!state || generation != state->expiry_generation) return;
        state->expiry_due.reset();
        state->close_expired(Clock::now());
        state->update_expiry();
      });
    }

    PoolLimits limits;
    std::size_t leased = 0;  // slots held by leases, and granted to waiters not yet resumed
    std::deque<Idle> idle;
    std::list<Waiter*> waiters;
    boost::asio::steady_timer expiry;
    std::optional<Clock::time_point> expiry_due;
    std::uint64_t expiry_generation = 0;
    boost::asio::any_io_executor executor;
  };

  std::shared_ptr<State> state_;
};

}  // namespace framework::transport
