// What only the PostgreSQL engine does: replicas of the bot on one database, and a server that
// drops its connections or has none to spare.

#include "host/chat_claim_options.hpp"
#include "host/database.hpp"
#include "host/database_errors.hpp"
#include "host/open_database.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "database_engines.hpp"
#include "framework/chat_claims.hpp"
#include "framework/errors.hpp"
#include "framework/inbox.hpp"
#include "support/log_capture.hpp"
#include "support/run_awaitable.hpp"
#include "tcp_proxy.hpp"

namespace {

namespace asio = boost::asio;
using host::testing::Engine;
using host::testing::EngineDatabase;
using stars::testing::run_awaitable;

// What the pool holds unless told otherwise.
constexpr int kPoolConnections = 4;

// A payment message handled as the bot does: recorded, then credited, under its charge id; run
// again whole when the database was unavailable, as the runner does with the update.
asio::awaitable<void> pay_until_done(host::Database& database, std::int64_t user, double amount,
                                     std::string charge_id, int& unavailable) {
  for (;;) {
    try {
      co_await database.add_payment(user, amount, "stars", charge_id);
      co_await database.update_balance(user, amount, charge_id);
      co_return;
    } catch (const host::DatabaseUnavailable&) {
      ++unavailable;
    }
  }
}

class PostgresTest : public ::testing::Test {
protected:
  // Ends every connection to the database but the test's own, as an operator or a failover
  // would.
  void terminate_connections() {
    storage.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                    "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  }

  // Every charge credited exactly once: one payment row each, marked credited, one notice each,
  // and the balance their sum.
  void expect_each_credited_once(std::int64_t user, int charges, std::int64_t amount_minor) {
    EXPECT_EQ(storage.scalar(fmt::format("SELECT COUNT(*) FROM payments WHERE tg_id = {}", user)),
              std::to_string(charges));
    EXPECT_EQ(storage.scalar("SELECT COUNT(DISTINCT telegram_payment_charge_id) FROM payments "
                             "WHERE credited"),
              std::to_string(charges));
    EXPECT_EQ(storage.scalar("SELECT COUNT(*) FROM payment_notices"), std::to_string(charges));
    EXPECT_EQ(run_awaitable(database->get_balance_minor(user)), charges * amount_minor);
  }

  EngineDatabase storage{Engine::postgresql};
  std::shared_ptr<host::Database> database = storage.open();
};

// Two replicas deliver the same payments at once, several times each: the row of the charge id
// decides who credits, and the other finds it credited.
TEST_F(PostgresTest, ReplicasCreditingTheSameChargesAtOnceCreditEachOnce) {
  const auto other_replica = storage.open();
  constexpr int kCharges = 60;
  constexpr int kDeliveriesPerReplica = 3;
  asio::io_context context;
  int unavailable = 0;
  int failures = 0;
  for (int delivery = 0; delivery < kDeliveriesPerReplica; ++delivery) {
    for (int charge = 0; charge < kCharges; ++charge) {
      for (const auto& replica : {database, other_replica}) {
        asio::co_spawn(
            context,
            pay_until_done(*replica, 7, 2.5, fmt::format("charge-{}", charge), unavailable),
            [&](std::exception_ptr error) {
              if (error) ++failures;
            });
      }
    }
  }
  context.run();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unavailable, 0) << "no deadlock or serialization failure is expected here";
  expect_each_credited_once(7, kCharges, 250);
}

// While credits run, the server ends the bot's connections, three times: the calls that were
// cut off raise DatabaseUnavailable and are run again, a credit whose COMMIT was cut off among
// them. Whatever committed or not, each charge ends credited exactly once.
TEST_F(PostgresTest, CreditsRunAgainAfterDroppedConnectionsCountEachChargeOnce) {
  const auto other_replica = storage.open();
  constexpr int kCharges = 400;
  asio::io_context context;
  int unavailable = 0;
  int failures = 0;
  int done = 0;
  for (int charge = 0; charge < kCharges; ++charge) {
    const auto& replica = charge % 2 == 0 ? database : other_replica;
    asio::co_spawn(context,
                   pay_until_done(*replica, 9, 1.25, fmt::format("charge-{}", charge), unavailable),
                   [&](std::exception_ptr error) {
                     if (error) ++failures;
                     ++done;
                     if (done == kCharges / 4 || done == kCharges / 2 || done == 3 * kCharges / 4) {
                       terminate_connections();
                     }
                   });
  }
  context.run();

  EXPECT_EQ(failures, 0);
  EXPECT_GT(unavailable, 0) << "the connections were ended while work was left";
  expect_each_credited_once(9, kCharges, 125);
}

// The connection breaks while the server runs the COMMIT of a credit: nobody can tell whether
// it committed, so the credit is not reported done. Run again, it counts once.
TEST_F(PostgresTest, ACreditWhoseCommitWasCutOffIsNotReportedDone) {
  // A deferred trigger holds the COMMIT of a credit (it writes a notice) long enough to cut it.
  storage.execute("CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "PERFORM pg_sleep(30); RETURN NULL; END $$; "
                  "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON payment_notices "
                  "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION slow_commit()");
  run_awaitable(database->add_payment(5, 500, "stars", "charge-1"));

  std::exception_ptr outcome;
  std::thread credit([&] {
    try {
      run_awaitable(database->update_balance(5, 500, "charge-1"));
    } catch (...) {
      outcome = std::current_exception();
    }
  });
  const std::string committing =
      "SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
      "AND state = 'active' AND query = 'COMMIT'";
  std::string pid;
  for (int poll = 0; poll < 1000 && pid.empty(); ++poll) {
    pid = storage.scalar(committing);
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty()) << "the credit never reached its COMMIT";
  storage.execute("SELECT pg_terminate_backend(" + pid + ")");
  credit.join();

  ASSERT_TRUE(outcome) << "reported done";
  try {
    std::rethrow_exception(outcome);
  } catch (const host::DatabaseUnavailable& error) {
    EXPECT_NE(std::string(error.what()).find("COMMIT"), std::string::npos) << error.what();
  }
  storage.execute("DROP TRIGGER slow_commit ON payment_notices");
  run_awaitable(database->update_balance(5, 500, "charge-1"));
  run_awaitable(database->update_balance(5, 500, "charge-1"));
  expect_each_credited_once(5, 1, 50000);
}

// The server drops every connection (a restart, a failover): the one call that finds out fails,
// and every connection of the pool, made before, is made again for the next call, rather than
// each failing a call of its own.
TEST_F(PostgresTest, ALostConnectionFailsOnlyTheCallThatFindsItOut) {
  run_awaitable(database->update_balance(3, 1, std::nullopt));
  // Every connection of the pool made and used.
  asio::io_context context;
  for (int i = 0; i < 4 * kPoolConnections; ++i) {
    asio::co_spawn(context, database->check_writable(), asio::detached);
  }
  context.run();
  terminate_connections();

  int unavailable = 0;
  for (int call = 0; call < 5 * kPoolConnections; ++call) {
    try {
      EXPECT_EQ(run_awaitable(database->get_balance_minor(3)), 100);
    } catch (const host::DatabaseUnavailable&) {
      ++unavailable;
    }
  }
  EXPECT_EQ(unavailable, 1);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(3)), 100);
}

// "Too many connections" (a role, or the server, at its limit) passes once others disconnect:
// the server counts as out of reach for now, not as a wrong setting.
TEST_F(PostgresTest, AServerWithNoConnectionToSpareIsUnavailable) {
  // A role allowed no connection at all; named after the test's database, which is unique.
  const std::string role = storage.scalar("SELECT current_database()") + "_limited";
  storage.execute(fmt::format("CREATE ROLE {} LOGIN CONNECTION LIMIT 0", role));
  boost::urls::url url = boost::urls::parse_uri(storage.url()).value();
  url.set_user(role);
  try {
    (void)host::open_database(url.buffer());
    ADD_FAILURE() << "opened";
  } catch (const host::DatabaseUnreachable& error) {
    EXPECT_NE(std::string(error.what()).find("too many connections"), std::string::npos)
        << error.what();
  }
  storage.execute(fmt::format("DROP ROLE {}", role));
}

// A login the server refuses is the operator's to mend: unavailable, never out of reach.
TEST_F(PostgresTest, ALoginTheServerRefusesIsNotTakenForAServerOutOfReach) {
  const std::string database = storage.scalar("SELECT current_database()");
  const struct {
    const char* what;
    std::string user;
    std::string path;
  } cases[] = {
      {"no such database", "", "/" + database + "_missing"},
      {"no such role", database + "_nobody", "/" + database},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::urls::url url = boost::urls::parse_uri(storage.url()).value();
    if (!c.user.empty()) url.set_user(c.user);
    url.set_path(c.path);
    try {
      (void)host::open_database(url.buffer());
      ADD_FAILURE() << "opened";
    } catch (const host::DatabaseUnreachable& error) {
      ADD_FAILURE() << "taken for out of reach: " << error.what();
    } catch (const host::DatabaseUnavailable& error) {
      EXPECT_NE(std::string(error.what()).find("does not exist"), std::string::npos)
          << error.what();
    }
  }
}

// A process cut off from the server (a network that silently drops everything) past its lease:
// its renewal gives up rather than waiting for TCP, the claim is known lost on this side without
// a word from the server, and it stays lost once the server is back, where another process has
// taken the chat; an outcome recorded under it is refused.
TEST_F(PostgresTest, AClaimCutOffFromTheServerPastItsLeaseIsLostForGood) {
  using namespace std::chrono_literals;
  stars::testing::LogCapture log;
  const auto previous_logger = spdlog::default_logger();
  spdlog::set_default_logger(log.logger);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  boost::urls::url url = boost::urls::parse_uri(storage.url()).value();
  host::testing::TcpProxy proxy(io.get_executor(),
                                {asio::ip::make_address(std::string(url.host())),
                                 static_cast<unsigned short>(url.port_number())});
  url.set_port_number(proxy.port());
  std::thread loop([&] { io.run(); });
  const auto on_loop = [&](auto action) { asio::post(io, asio::use_future(action)).get(); };

  const host::ChatClaimOptions quick{.lease = 600ms, .renew_every = 100ms};
  auto cut_off = host::open_database(url.buffer())->chat_claims(quick);
  auto other = database->chat_claims(quick);
  const std::optional<framework::ChatClaim> claim = run_awaitable(cut_off->try_claim(5));
  ASSERT_TRUE(claim);
  std::this_thread::sleep_for(3 * quick.lease);
  EXPECT_TRUE(cut_off->holds(*claim)) << "renewed while the server answers";

  on_loop([&] { proxy.hold(); });
  std::this_thread::sleep_for(2 * quick.lease);
  EXPECT_FALSE(cut_off->holds(*claim));
  EXPECT_TRUE(cut_off->lapsed(5));
  EXPECT_TRUE(run_awaitable(other->try_claim(5)).has_value()) << "expired at the server";
  // The renewal cut off is given up (and the connection made again within libpq's shortest
  // connect timeout), so the loss is logged while still cut off.
  const auto logged = [&] {
    std::string text;
    for (const auto& record : log.records()) text += record.text + "\n";
    return text;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (logged().find("Could not renew this process's chat claims") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(logged().find("Could not renew this process's chat claims"), std::string::npos)
      << logged();

  on_loop([&] {
    proxy.release();
    proxy.cut();
  });
  std::this_thread::sleep_for(3 * quick.lease);
  EXPECT_FALSE(cut_off->holds(*claim)) << "revived by a later renewal";
  EXPECT_THROW(run_awaitable(database->inbox()->finish_held(*claim, {})), framework::ClaimLost);

  cut_off.reset();
  other.reset();
  guard.reset();
  on_loop([&] { proxy.stop(); });
  loop.join();
  spdlog::set_default_logger(previous_logger);
}

TEST(PostgresOpenTest, AServerOutOfReachIsUnavailableAndThePasswordIsNotShown) {
  // Port 1 on loopback: nothing listens there.
  try {
    (void)host::open_database("postgresql://stars:s3cr3t-pass@127.0.0.1:1/stars?connect_timeout=2");
    ADD_FAILURE() << "opened";
  } catch (const host::DatabaseUnreachable& error) {
    EXPECT_EQ(std::string(error.what()).find("s3cr3t-pass"), std::string::npos) << error.what();
  }
}

// Processes sharing the inbox claim chats: one holder at a time, renewed while it lives, kept
// through a dropped connection, and free once a holder that vanished stops renewing it.
TEST_F(PostgresTest, AChatIsHeldByOneProcessAtATimeUntilItLetsGoOrVanishes) {
  using namespace std::chrono_literals;
  const host::ChatClaimOptions quick{.lease = 600ms, .renew_every = 100ms};
  auto mine = database->chat_claims(quick);
  auto theirs = storage.open()->chat_claims(quick);
  ASSERT_NE(mine, nullptr);
  // Tries again after a failure that only says the connection was lost.
  const auto claim = [](framework::ChatClaims& claims, std::int64_t chat) {
    for (;;) {
      try {
        return run_awaitable(claims.try_claim(chat)).has_value();
      } catch (const host::DatabaseUnavailable&) {
      }
    }
  };

  EXPECT_TRUE(claim(*mine, 5));
  EXPECT_FALSE(claim(*theirs, 5));
  EXPECT_TRUE(claim(*theirs, 6)) << "another chat is free";
  const std::optional<framework::ChatClaim> five = run_awaitable(mine->try_claim(5));
  ASSERT_TRUE(five) << "a chat this process holds is its own to claim again";
  run_awaitable(mine->release(*five));
  EXPECT_TRUE(claim(*theirs, 5));

  // Renewed past its lease while its holder lives, and kept when the server drops every
  // connection: the holder reconnects.
  std::this_thread::sleep_for(3 * quick.lease);
  EXPECT_FALSE(claim(*mine, 5));
  terminate_connections();
  std::this_thread::sleep_for(3 * quick.lease);
  EXPECT_FALSE(claim(*mine, 5));
  EXPECT_FALSE(claim(*mine, 6));

  // A holder that stopped lets go of everything it held.
  theirs.reset();
  EXPECT_TRUE(claim(*mine, 5));
  EXPECT_TRUE(claim(*mine, 6));

  // A holder that vanished without a word (killed): its claim is free once its lease has run out.
  storage.execute("INSERT INTO chat_claims (chat_id, holder, expires_at) "
                  "VALUES (7, 'a killed process', now() + interval '400 milliseconds')");
  EXPECT_FALSE(claim(*mine, 7));
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE(claim(*mine, 7));
}

}  // namespace
