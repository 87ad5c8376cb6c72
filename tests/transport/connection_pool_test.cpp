#include "framework/transport/connection_pool.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/errors.hpp"

namespace {

namespace asio = boost::asio;
using framework::transport::ConnectionPool;
using framework::transport::PoolLimits;
using namespace std::chrono_literals;

// Stands for a socket: the test says whether the server still has it open, and sees when the
// pool closes it (destroys it).
struct FakeConnection {
  int id = 0;
  std::shared_ptr<bool> server_open = std::make_shared<bool>(true);
  std::shared_ptr<int> closed;
  ~FakeConnection() {
    if (closed) ++*closed;
  }
  [[nodiscard]] bool still_open() const { return *server_open; }
};

using Pool = ConnectionPool<FakeConnection>;

// One acquire() started on its own, as a call of the client would be.
struct Acquisition {
  std::optional<Pool::Lease> lease;
  bool cancelled = false;
  bool done = false;
  std::size_t order = 0;  // when it was done, from 1
  asio::cancellation_signal cancel;

  [[nodiscard]] int connection_id() const {
    return lease && lease->connection() != nullptr ? lease->connection()->id : 0;
  }
};

class ConnectionPoolTest : public ::testing::Test {
protected:
  Pool make_pool(std::size_t max_connections,
                 std::chrono::steady_clock::duration idle_timeout = 30s) {
    return Pool(io_.get_executor(),
                PoolLimits{.max_connections = max_connections, .idle_timeout = idle_timeout});
  }

  std::unique_ptr<FakeConnection> connection(int id) {
    auto made = std::make_unique<FakeConnection>();
    made->id = id;
    made->closed = closed_;
    return made;
  }

  void start(Pool& pool, Acquisition& acquisition) {
    asio::co_spawn(
        io_,
        [this, &pool, &acquisition]() -> asio::awaitable<void> {
          try {
            acquisition.lease.emplace(co_await pool.acquire());
          } catch (const framework::Cancelled&) {
            acquisition.cancelled = true;
          }
          acquisition.done = true;
          acquisition.order = ++finished_;
        },
        asio::bind_cancellation_slot(acquisition.cancel.slot(), asio::detached));
  }

  // A lease with a connection of this id, taken at once.
  Pool::Lease lease_now(Pool& pool, int id) {
    Acquisition acquisition;
    start(pool, acquisition);
    drain();
    EXPECT_TRUE(acquisition.done && acquisition.lease) << "no free slot for connection " << id;
    Pool::Lease lease = std::move(*acquisition.lease);
    if (lease.connection() == nullptr) lease.set_connection(connection(id));
    return lease;
  }

  // Runs what is ready; the count of handlers run.
  std::size_t drain() {
    io_.restart();
    return io_.poll();
  }

  // Runs the event loop (and the pool's timers) for this long.
  void sleep(std::chrono::milliseconds duration) {
    asio::steady_timer timer(io_, duration);
    bool woken = false;
    timer.async_wait([&](const boost::system::error_code&) { woken = true; });
    io_.restart();
    while (!woken && io_.run_one() > 0) {
    }
    drain();
  }

  asio::io_context io_;
  std::shared_ptr<int> closed_ = std::make_shared<int>(0);
  std::size_t finished_ = 0;
};

TEST_F(ConnectionPoolTest, CallsBeyondTheCapWaitInTheOrderTheyCame) {
  Pool pool = make_pool(2);
  std::optional<Pool::Lease> first = lease_now(pool, 1);
  std::optional<Pool::Lease> second = lease_now(pool, 2);
  std::vector<Acquisition> waiting(3);
  for (auto& acquisition : waiting) start(pool, acquisition);
  drain();
  EXPECT_EQ(pool.waiting(), 3u);
  EXPECT_EQ(finished_, 2u);

  // Kept alive: the connection itself goes to the first waiter.
  first->keep_alive();
  first.reset();
  drain();
  EXPECT_EQ(waiting[0].connection_id(), 1);
  // Closed by the server: its slot goes to the next, which opens a connection of its own.
  second.reset();
  drain();
  ASSERT_TRUE(waiting[1].done && waiting[1].lease);
  EXPECT_EQ(waiting[1].lease->connection(), nullptr);
  EXPECT_FALSE(waiting[2].done);
  EXPECT_EQ(pool.open(), 2u);

  waiting[0].lease->keep_alive();
  drain();
  EXPECT_EQ(waiting[2].connection_id(), 1);
  EXPECT_LT(waiting[0].order, waiting[1].order);
  EXPECT_LT(waiting[1].order, waiting[2].order);
  EXPECT_EQ(pool.waiting(), 0u);
}

TEST_F(ConnectionPoolTest, AFreeConnectionWakesOneWaiterNotAll) {
  Pool pool = make_pool(1);
  std::optional<Pool::Lease> held = lease_now(pool, 1);
  std::vector<Acquisition> waiting(500);
  for (auto& acquisition : waiting) start(pool, acquisition);
  drain();

  held->keep_alive();
  // A herd would run a handler for each of the 500 waiters, to find the one that may go on.
  const std::size_t handlers = drain();
  EXPECT_LT(handlers, 10u);
  EXPECT_TRUE(waiting[0].done);
  EXPECT_EQ(pool.waiting(), 499u);
  for (auto& acquisition : waiting) acquisition.cancel.emit(asio::cancellation_type::terminal);
  drain();
}

// How the cancellation of a waiting call and the grant of a connection to it meet.
struct CancellationRace {
  const char* name;
  bool granted_first;
};

void PrintTo(const CancellationRace& race, std::ostream* out) { *out << race.name; }

class CancelledWaiterTest : public ConnectionPoolTest,
                            public ::testing::WithParamInterface<CancellationRace> {};

TEST_P(CancelledWaiterTest, GrantGoesToTheNextWaiterAndNoSlotLeaks) {
  Pool pool = make_pool(1);
  std::optional<Pool::Lease> held = lease_now(pool, 1);
  Acquisition cancelled;
  Acquisition next;
  start(pool, cancelled);
  start(pool, next);
  drain();
  ASSERT_EQ(pool.waiting(), 2u);

  // Both in one handler on the event loop, as the runner cancels (a cancellation emitted from
  // elsewhere is queued behind the grant), before the cancelled call runs again.
  asio::post(io_, [&] {
    if (GetParam().granted_first) {
      held->keep_alive();
      cancelled.cancel.emit(asio::cancellation_type::terminal);
    } else {
      cancelled.cancel.emit(asio::cancellation_type::terminal);
      held->keep_alive();
    }
    held.reset();
  });
  drain();

  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(cancelled.lease);
  EXPECT_EQ(next.connection_id(), 1);
  EXPECT_EQ(pool.open(), 1u);
  EXPECT_EQ(pool.waiting(), 0u);
  // The slot is back once the next call is done: a new call gets it at once.
  next.lease->keep_alive();
  next.lease.reset();
  EXPECT_EQ(lease_now(pool, 2).connection()->id, 1);
}

INSTANTIATE_TEST_SUITE_P(Pool, CancelledWaiterTest,
                         ::testing::Values(CancellationRace{"cancelled_then_granted", false},
                                           CancellationRace{"granted_then_cancelled", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConnectionPoolTest, WaiterCancelledBeforeAnyGrantLeavesTheQueue) {
  Pool pool = make_pool(1);
  std::optional<Pool::Lease> held = lease_now(pool, 1);
  Acquisition waiting;
  start(pool, waiting);
  drain();
  waiting.cancel.emit(asio::cancellation_type::terminal);
  drain();
  EXPECT_TRUE(waiting.cancelled);
  EXPECT_EQ(pool.waiting(), 0u);

  held->keep_alive();
  held.reset();
  EXPECT_EQ(pool.idle(), 1u);
  EXPECT_EQ(lease_now(pool, 2).connection()->id, 1);
}

TEST_F(ConnectionPoolTest, TheMostRecentlyUsedIdleConnectionGoesFirst) {
  Pool pool = make_pool(3);
  std::vector<Pool::Lease> leases;
  for (int id = 1; id <= 3; ++id) leases.push_back(lease_now(pool, id));
  for (auto& lease : leases) lease.keep_alive();  // 1, then 2, then 3
  leases.clear();
  // Sequential calls stay on one connection, so the others can age out when the load falls.
  for (int call = 0; call < 5; ++call) {
    Pool::Lease lease = lease_now(pool, 9);
    EXPECT_EQ(lease.connection()->id, 3);
    lease.keep_alive();
  }
  EXPECT_EQ(*closed_, 0);
}

TEST_F(ConnectionPoolTest, ConnectionTheServerClosedIsClosedNotHandedOut) {
  Pool pool = make_pool(2);
  std::optional<Pool::Lease> older = lease_now(pool, 1);
  std::optional<Pool::Lease> newer = lease_now(pool, 2);
  const auto newer_open = newer->connection()->server_open;
  older->keep_alive();
  newer->keep_alive();
  *newer_open = false;

  Pool::Lease lease = lease_now(pool, 3);
  EXPECT_EQ(lease.connection()->id, 1);
  EXPECT_EQ(*closed_, 1);
  EXPECT_EQ(pool.open(), 1u);
}

TEST_F(ConnectionPoolTest, IdleConnectionOlderThanTheTimeoutIsClosed) {
  Pool pool = make_pool(4, 50ms);
  std::optional<Pool::Lease> in_flight = lease_now(pool, 1);
  lease_now(pool, 2).keep_alive();
  // Closed by the pool's timer while a call is in flight, with no further call needed.
  sleep(150ms);
  EXPECT_EQ(pool.idle(), 0u);
  EXPECT_EQ(*closed_, 1);

  // With no call in flight the timer is not left waiting, so that the event loop can run out of
  // work; the expired connection is closed by the next call instead of being reused.
  in_flight->keep_alive();
  in_flight.reset();
  EXPECT_EQ(pool.idle(), 1u);
  drain();
  EXPECT_TRUE(io_.stopped()) << "the pool keeps the event loop busy with nothing in flight";
  sleep(150ms);
  Pool::Lease lease = lease_now(pool, 3);
  EXPECT_EQ(lease.connection()->id, 3);
  EXPECT_EQ(*closed_, 2);
}

}  // namespace
