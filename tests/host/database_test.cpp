#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/database_errors.hpp"
#include "host/money.hpp"
#include "host/new_user.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "framework/inbox.hpp"
#include "database_engines.hpp"
#include "raw_connection.hpp"
#include "support/run_awaitable.hpp"
#include "temp_directory.hpp"

namespace {

using host::testing::Engine;
using host::testing::RawConnection;
using stars::testing::run_awaitable;

host::AddUserParams user(std::int64_t tg_id, std::string first_name = "Anna") {
  return {.tg_id = tg_id,
          .username = "anna",
          .first_name = std::move(first_name),
          .last_name = std::nullopt,
          .language_code = "ru"};
}

// Takes the write permission away from a file for as long as it lives. The mode bits do not stop
// root, so there the file is made immutable as well (where the file system and the process's
// capabilities allow); made() tells whether the file really cannot be written now.
class ReadOnlyFile {
public:
  explicit ReadOnlyFile(std::filesystem::path path) : path_(std::move(path)) {
    using std::filesystem::perms;
    std::filesystem::permissions(path_, perms::owner_read | perms::group_read | perms::others_read);
    if (::access(path_.c_str(), W_OK) == 0) immutable_ = set_immutable(true);
  }
  ~ReadOnlyFile() {
    if (immutable_) set_immutable(false);
    using std::filesystem::perms;
    std::error_code ignored;
    std::filesystem::permissions(path_, perms::owner_read | perms::owner_write, ignored);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  [[nodiscard]] bool made() const { return ::access(path_.c_str(), W_OK) != 0; }

private:
  bool set_immutable(bool on) const {
    const int file = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    int flags = 0;
    bool done = ::ioctl(file, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(file, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(file);
    return done;
  }

  std::filesystem::path path_;
  bool immutable_ = false;
};

// The payment message of a user's chat as the update pipeline handles it: recorded and credited
// under its charge id.
void pay(host::Database& database, std::int64_t tg_id, double amount,
         const std::string& charge_id) {
  run_awaitable(database.add_payment(tg_id, amount, "stars", charge_id));
  run_awaitable(database.update_balance(tg_id, amount, charge_id));
}

// --- What every engine does --------------------------------------------------------------------

class DatabaseTest : public host::testing::EngineTest {};

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql),
                         host::testing::engine_name);

TEST_P(DatabaseTest, AddingAStoredUserAgainChangesNothing) {
  run_awaitable(database->add_user(user(42, "Anna")));
  run_awaitable(database->update_balance(42, 50, std::nullopt));
  run_awaitable(database->add_user(user(42, "Someone else")));

  EXPECT_TRUE(run_awaitable(database->check_user_exists(42)));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(42)), 5000);
  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(storage->scalar("SELECT first_name FROM users WHERE tg_id = 42"), "Anna");
  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM users WHERE tg_id = 42 AND last_name IS NULL"),
            "1");
  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM balances"), "1");
}

TEST_P(DatabaseTest, NewUserStartsWithZeroBalance) {
  EXPECT_FALSE(run_awaitable(database->check_user_exists(7)));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), std::nullopt);

  run_awaitable(database->add_user(user(7)));

  EXPECT_TRUE(run_awaitable(database->check_user_exists(7)));
  EXPECT_FALSE(run_awaitable(database->check_user_exists(8)));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 0);
}

TEST_P(DatabaseTest, CountsTheKeysOfEachUser) {
  run_awaitable(database->add_user(user(1)));
  EXPECT_EQ(run_awaitable(database->get_key_count(1)), 0);

  for (const char* key : {"k1", "k2", "k3"}) run_awaitable(database->add_key(1, key));
  run_awaitable(database->add_key(2, "other"));

  EXPECT_EQ(run_awaitable(database->get_key_count(1)), 3);
  EXPECT_EQ(run_awaitable(database->get_key_count(2)), 1);
}

TEST_P(DatabaseTest, RecordsPaymentsWithAmountAndSystem) {
  run_awaitable(database->add_payment(7, 99.5, "stars", std::nullopt));
  run_awaitable(database->add_payment(8, 100, "stars", std::nullopt));
  run_awaitable(database->add_payment(7, 0.1, "stars", std::nullopt));

  const auto payments = run_awaitable(database->list_payments(7));
  ASSERT_EQ(payments.size(), 2U);
  EXPECT_EQ(payments[0].tg_id, 7);
  EXPECT_EQ(payments[0].amount_minor, 9950);
  EXPECT_EQ(payments[0].payment_system, "stars");
  EXPECT_TRUE(std::regex_match(payments[0].created_at,
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")))
      << payments[0].created_at;
  EXPECT_EQ(payments[1].amount_minor, 10);
  EXPECT_LT(payments[0].id, payments[1].id);

  EXPECT_EQ(run_awaitable(database->list_payments(std::nullopt)).size(), 3U);
  // A payment is a record, not a credit.
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), std::nullopt);
}

TEST_P(DatabaseTest, CreditForAnUnknownUserCreatesTheUser) {
  run_awaitable(database->update_balance(5, 150.25, std::nullopt));

  EXPECT_TRUE(run_awaitable(database->check_user_exists(5)));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(5)), 15025);
  // A later add_user of that user keeps the credit.
  run_awaitable(database->add_user(user(5)));
  EXPECT_EQ(run_awaitable(database->get_balance_minor(5)), 15025);
}

TEST_P(DatabaseTest, ManySmallCreditsAddUpExactly) {
  // In binary floating point, 1000 additions of 0.1 give 99.9999999999986.
  for (int i = 0; i < 1000; ++i) run_awaitable(database->update_balance(3, 0.1, std::nullopt));
  run_awaitable(database->update_balance(3, -0.05, std::nullopt));

  const auto balance = run_awaitable(database->get_balance_minor(3));
  ASSERT_TRUE(balance);
  EXPECT_EQ(host::format_minor_units(*balance), "99.95");
}

TEST_P(DatabaseTest, RefusesAnAmountThatCannotBeStoredAndStoresNothing) {
  for (double amount : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    SCOPED_TRACE(amount);
    EXPECT_THROW(run_awaitable(database->update_balance(9, amount, std::nullopt)),
                 framework::ValueError);
    EXPECT_THROW(run_awaitable(database->add_payment(9, amount, "stars", std::nullopt)),
                 framework::ValueError);
  }
  EXPECT_FALSE(run_awaitable(database->check_user_exists(9)));
  EXPECT_TRUE(run_awaitable(database->list_payments(std::nullopt)).empty());
}

TEST_P(DatabaseTest, BalanceThatWouldOverflowIsRefusedAndKept) {
  const double near_limit = 9.0e16;  // 9.0e18 hundredths, just below the int64 limit
  run_awaitable(database->update_balance(4, near_limit, std::nullopt));

  EXPECT_THROW(run_awaitable(database->update_balance(4, near_limit, std::nullopt)),
               host::DatabaseError);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(4)), host::to_minor_units(near_limit));
}

// Writes that arrive together commit together; one that fails must take only its own part with
// it, whatever else shares its transaction.
TEST_P(DatabaseTest, ConcurrentCreditsCountExactlyAndAFailingOneTakesOnlyItself) {
  const double near_limit = 9.0e16;  // a second credit of it overflows
  run_awaitable(database->update_balance(900, near_limit, std::nullopt));

  boost::asio::io_context context;
  int credited = 0;
  int refused = 0;
  int other_failures = 0;
  constexpr int kUsers = 20;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    for (int user_id = 1; user_id <= kUsers; ++user_id) {
      boost::asio::co_spawn(context, database->update_balance(user_id, 1.25, std::nullopt),
                            [&](std::exception_ptr error, bool /*credited*/) {
                              ++(error ? other_failures : credited);
                            });
    }
    boost::asio::co_spawn(context, database->update_balance(900, near_limit, std::nullopt),
                          [&](std::exception_ptr error, bool /*credited*/) {
                            try {
                              if (error) std::rethrow_exception(error);
                            } catch (const host::DatabaseError&) {
                              ++refused;
                            } catch (...) {
                              ++other_failures;
                            }
                          });
  }
  context.run();

  EXPECT_EQ(credited, kUsers * kRounds);
  EXPECT_EQ(refused, kRounds);
  EXPECT_EQ(other_failures, 0);
  for (int user_id = 1; user_id <= kUsers; ++user_id) {
    EXPECT_EQ(run_awaitable(database->get_balance_minor(user_id)), 125 * kRounds) << user_id;
  }
  EXPECT_EQ(run_awaitable(database->get_balance_minor(900)), host::to_minor_units(near_limit));
}

TEST_P(DatabaseTest, ASecondDatabaseObjectReadsWhatTheFirstWrote) {
  run_awaitable(database->add_user(user(11)));
  run_awaitable(database->update_balance(11, 12.5, std::nullopt));
  run_awaitable(database->add_payment(11, 12.5, "stars", std::nullopt));

  // The operator's commands open the database while the bot keeps it open.
  const auto reader = storage->open();
  EXPECT_TRUE(run_awaitable(reader->check_user_exists(11)));
  EXPECT_EQ(run_awaitable(reader->get_balance_minor(11)), 1250);
  EXPECT_EQ(run_awaitable(reader->list_payments(11)).size(), 1U);

  // Closing and reopening keeps the data and the schema.
  reopen();
  EXPECT_EQ(run_awaitable(database->get_balance_minor(11)), 1250);
}

TEST_P(DatabaseTest, ConcurrentWritersOnOneDatabaseLoseNoCredit) {
  const auto other = storage->open();
  constexpr int kCreditsEach = 100;
  boost::asio::io_context context;
  int finished = 0;
  std::exception_ptr failure;
  auto credit = [&](std::shared_ptr<host::Database> writer) -> boost::asio::awaitable<void> {
    for (int i = 0; i < kCreditsEach; ++i) co_await writer->update_balance(1, 1, std::nullopt);
  };
  for (const auto& writer : {database, other}) {
    boost::asio::co_spawn(context, credit(writer), [&](std::exception_ptr error) {
      if (error) failure = error;
      ++finished;
    });
  }
  context.run();
  ASSERT_EQ(finished, 2);
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(1)), 2 * kCreditsEach * 100);
}

TEST_P(DatabaseTest, CallerResumesOnItsOwnThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::thread::id> resumed_on;
  run_awaitable([&]() -> boost::asio::awaitable<void> {
    auto anna = user(1);
    co_await database->add_user(std::move(anna));
    resumed_on.push_back(std::this_thread::get_id());
    co_await database->check_user_exists(1);
    resumed_on.push_back(std::this_thread::get_id());
  }());
  EXPECT_EQ(resumed_on, (std::vector{caller, caller}));
}

TEST_P(DatabaseTest, ACreditUnderAChargeIdWritesOnePendingNotice) {
  pay(*database, 7, 500, "charge-1");
  const host::PaymentNotice notice{
      .telegram_payment_charge_id = "charge-1", .tg_id = 7, .amount_minor = 50000};
  EXPECT_EQ(run_awaitable(database->pending_notices()), std::vector{notice});

  // Delivered again, the payment changes neither the balance nor the notices.
  pay(*database, 7, 500, "charge-1");
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 50000);
  const auto payments = run_awaitable(database->list_payments(7));
  ASSERT_EQ(payments.size(), 1U);
  EXPECT_EQ(payments[0].telegram_payment_charge_id, "charge-1");
  EXPECT_TRUE(payments[0].credited);
  EXPECT_EQ(storage->scalar("SELECT COUNT(*) FROM payment_notices"), "1");

  // A credit that is not a payment's tells nobody.
  run_awaitable(database->update_balance(7, 10, std::nullopt));
  EXPECT_EQ(run_awaitable(database->pending_notices()), std::vector{notice});
}

TEST_P(DatabaseTest, MarkedNoticesAreNoLongerPending) {
  pay(*database, 1, 100, "charge-a");
  pay(*database, 2, 200, "charge-b");
  pay(*database, 3, 300, "charge-c");

  run_awaitable(database->mark_notice("charge-a", host::NoticeState::sent, std::nullopt));
  run_awaitable(database->mark_notice("charge-c", host::NoticeState::refused,
                                      "Forbidden: bot was blocked by the user"));
  // Delivered again after its notice was sent, a payment does not bring the notice back.
  pay(*database, 1, 100, "charge-a");

  const std::vector<host::PaymentNotice> left{
      {.telegram_payment_charge_id = "charge-b", .tg_id = 2, .amount_minor = 20000}};
  EXPECT_EQ(run_awaitable(database->pending_notices()), left);
  EXPECT_EQ(storage->scalar("SELECT state || '|' || COALESCE(last_error, '') FROM payment_notices "
                            "WHERE telegram_payment_charge_id = 'charge-a'"),
            "sent|");
  EXPECT_EQ(storage->scalar("SELECT state || '|' || last_error FROM payment_notices "
                            "WHERE telegram_payment_charge_id = 'charge-c'"),
            "refused|Forbidden: bot was blocked by the user");
  // What is left is sent at the next start.
  reopen();
  EXPECT_EQ(run_awaitable(database->pending_notices()), left);
}

// What copy-database moves: read out of one engine and loaded into a new database of either, it
// reads back the same, ids and times included; a database that holds users or payments already
// takes none of it.
TEST_P(DatabaseTest, ContentsLoadedIntoANewDatabaseReadBackTheSame) {
  run_awaitable(database->add_user(user(1)));
  run_awaitable(
      database->add_user({.tg_id = 2, .first_name = "Line\nbreak\tand\\slash", .is_bot = true}));
  pay(*database, 1, 500, "charge-1");
  pay(*database, 2, 0.5, "charge-2");
  run_awaitable(database->add_payment(2, 7, "stars", "charge-3"));  // recorded, not credited
  run_awaitable(database->update_balance(3, 1, std::nullopt));      // met by a credit alone
  run_awaitable(database->add_key(1, "key"));
  run_awaitable(database->mark_notice("charge-2", host::NoticeState::refused, "blocked"));
  const host::DatabaseContents contents = run_awaitable(database->read_contents());
  ASSERT_EQ(contents.users.size(), 3U);
  ASSERT_EQ(contents.payments.size(), 3U);

  for (const Engine engine : {Engine::sqlite, Engine::postgresql}) {
    SCOPED_TRACE(engine == Engine::sqlite ? "into SQLite" : "into PostgreSQL");
    host::testing::EngineDatabase target(engine);
    const auto loaded = target.open();
    run_awaitable(loaded->load_contents(contents));
    EXPECT_EQ(run_awaitable(loaded->read_contents()), contents);

    EXPECT_THROW(run_awaitable(loaded->load_contents(contents)), host::DatabaseError);
    EXPECT_EQ(target.scalar("SELECT COUNT(*) FROM users"), "3");
  }
}

// --- What only the SQLite file does -------------------------------------------------------------

class DatabaseFileTest : public ::testing::Test {
protected:
  host::testing::TempDirectory directory;
  std::filesystem::path path = directory.path() / "bot.db";
  std::shared_ptr<host::Database> database = host::open_database("sqlite:" + path.string());
};

TEST_F(DatabaseFileTest, TheFileKeepsAWriteAheadLogSoThatReadersDoNotWaitForTheWriter) {
  EXPECT_EQ(RawConnection(path).scalar("PRAGMA journal_mode"), "wal");
}

// Reads do not queue behind writes: while the worker waits for a lock another process holds,
// the balance is still read at once, and the write goes through once the lock is released.
TEST_F(DatabaseFileTest, AReadAnswersWhileAWriteWaitsForAnotherProcesssLock) {
  run_awaitable(database->update_balance(1, 5, std::nullopt));
  RawConnection other(path, RawConnection::Mode::read_write);
  other.execute("BEGIN IMMEDIATE");

  boost::asio::io_context context;
  bool write_done = false;
  std::optional<bool> read_before_write;
  std::exception_ptr failure;
  boost::asio::co_spawn(context, database->update_balance(1, 5, std::nullopt),
                        [&](std::exception_ptr error, bool /*credited*/) {
                          if (error) failure = error;
                          write_done = true;
                        });
  boost::asio::co_spawn(
      context,
      [&]() -> boost::asio::awaitable<void> {
        // Long enough for the worker to be inside the write, waiting for the lock.
        boost::asio::steady_timer settle(context, std::chrono::milliseconds(100));
        co_await settle.async_wait(boost::asio::use_awaitable);
        const auto balance = co_await database->get_balance_minor(1);
        EXPECT_EQ(balance, 500);
        read_before_write = !write_done;
        other.execute("ROLLBACK");
      },
      [&](std::exception_ptr error) {
        if (error) failure = error;
      });
  context.run();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(read_before_write, true);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(1)), 1000);
}

TEST_F(DatabaseFileTest, AFileThatCannotBeWrittenIsReadButUnavailableForWrites) {
  run_awaitable(database->update_balance(1, 5, std::nullopt));
  run_awaitable(database->check_writable());
  EXPECT_EQ(RawConnection(path).scalar("SELECT COUNT(*) FROM bot_meta"), "1");
  database.reset();

  const ReadOnlyFile read_only(path);
  if (!read_only.made()) GTEST_SKIP() << "this process can write the file whatever its mode";
  const auto reopened = host::open_database("sqlite:" + path.string());

  EXPECT_EQ(run_awaitable(reopened->get_balance_minor(1)), 500);
  EXPECT_THROW(run_awaitable(reopened->check_writable()), host::DatabaseUnavailable);
  EXPECT_THROW(run_awaitable(reopened->update_balance(1, 5, std::nullopt)),
               host::DatabaseUnavailable);
  std::vector<framework::InboxEntry> received{{.update_id = 1, .raw = "{}"}};
  EXPECT_THROW(run_awaitable(reopened->inbox()->store(std::move(received))),
               host::DatabaseUnavailable);
  EXPECT_EQ(run_awaitable(reopened->get_balance_minor(1)), 500);
}

TEST(DatabaseOpenTest, FailureToOpenIsADatabaseError) {
  host::testing::TempDirectory directory;
  const auto unreachable = directory.path() / "missing" / "bot.db";
  try {
    (void)host::open_database("sqlite:" + unreachable.string());
    FAIL() << "opened";
  } catch (const host::DatabaseError& error) {
    EXPECT_NE(std::string(error.what()).find("unable to open database file"), std::string::npos)
        << error.what();
  }
}

TEST(DatabaseOpenTest, InMemoryDatabasesArePrivate) {
  const auto first = host::open_database("sqlite::memory:");
  const auto second = host::open_database("sqlite::memory:");
  run_awaitable(first->add_user(user(1)));
  EXPECT_TRUE(run_awaitable(first->check_user_exists(1)));
  EXPECT_FALSE(run_awaitable(second->check_user_exists(1)));
}

TEST(DatabaseOpenTest, AFileThatIsNotADatabaseIsUnavailable) {
  host::testing::TempDirectory directory;
  const auto path = directory.path() / "bot.db";
  std::ofstream(path) << std::string(8192, 'x');
  EXPECT_THROW((void)host::open_database("sqlite:" + path.string()), host::DatabaseUnavailable);
}

TEST(MinorUnitsTest, ConvertsAmountsToHundredths) {
  const struct {
    double amount;
    std::int64_t minor;
  } cases[] = {
      {0, 0}, {0.1, 10}, {99.5, 9950}, {4.35, 435}, {-0.05, -5}, {1e16, 1'000'000'000'000'000'000},
  };
  for (const auto& [amount, minor] : cases) {
    SCOPED_TRACE(amount);
    EXPECT_EQ(host::to_minor_units(amount), minor);
  }
}

TEST(MinorUnitsTest, RefusesAmountsThatAreNotFiniteOrDoNotFit) {
  for (double amount : {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity(), 1e300, -1e300,
                        92233720368547758.08, -92233720368547758.08}) {
    SCOPED_TRACE(amount);
    EXPECT_THROW((void)host::to_minor_units(amount), framework::ValueError);
  }
}

TEST(MinorUnitsTest, FormatsHundredthsWithTwoDecimals) {
  const struct {
    std::int64_t minor;
    const char* text;
  } cases[] = {
      {123450, "1234.50"}, {0, "0.00"},
      {5, "0.05"},         {-5, "-0.05"},
      {-12345, "-123.45"}, {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& [minor, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(host::format_minor_units(minor), text);
  }
}

}  // namespace
