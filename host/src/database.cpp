#include "host/database.hpp"

#include <cmath>
#include <future>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sqlite3.h>

namespace host {

namespace {

// --- SQL --------------------------------------------------------------------------------------

// Amounts are whole hundredths. The CHECK on balances refuses the REAL that SQLite silently
// produces when a sum leaves the 64-bit range, so an overflowing credit fails instead of
// corrupting the balance.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  tg_id         INTEGER PRIMARY KEY,
  username      TEXT,
  first_name    TEXT,
  last_name     TEXT,
  language_code TEXT,
  is_bot        INTEGER NOT NULL DEFAULT 0,
  created_at    TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS balances (
  tg_id         INTEGER PRIMARY KEY,
  balance_minor INTEGER NOT NULL CHECK (typeof(balance_minor) = 'integer')
);
CREATE TABLE IF NOT EXISTS payments (
  id             INTEGER PRIMARY KEY AUTOINCREMENT,
  tg_id          INTEGER NOT NULL,
  amount_minor   INTEGER NOT NULL CHECK (typeof(amount_minor) = 'integer'),
  payment_system TEXT NOT NULL,
  created_at     TEXT NOT NULL DEFAULT (datetime('now')),
  telegram_payment_charge_id TEXT,
  credited       INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS payments_by_user ON payments (tg_id);
CREATE UNIQUE INDEX IF NOT EXISTS payments_by_charge ON payments (telegram_payment_charge_id);
CREATE TABLE IF NOT EXISTS keys (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  tg_id      INTEGER NOT NULL,
  "key"      TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS keys_by_user ON keys (tg_id);
)sql";

// Lets the operator's commands read while the bot writes, and the bot write while they read.
constexpr const char* kUseWriteAheadLog = "PRAGMA journal_mode = WAL";
// How long a statement waits for another connection's lock before it fails.
constexpr int kBusyTimeoutMs = 5000;

// IMMEDIATE takes the write lock at once, so the busy timeout covers the whole transaction
// instead of failing when a read would be upgraded to a write.
constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";

constexpr const char* kCountKeys = "SELECT COUNT(*) FROM keys WHERE tg_id = ?1";
constexpr const char* kFindUser = "SELECT 1 FROM users WHERE tg_id = ?1";
constexpr const char* kInsertUser =
    "INSERT INTO users (tg_id, username, first_name, last_name, language_code, is_bot) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertBareUser =
    "INSERT INTO users (tg_id) VALUES (?1) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kInsertZeroBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, 0) ON CONFLICT (tg_id) DO NOTHING";
constexpr const char* kAddToBalance =
    "INSERT INTO balances (tg_id, balance_minor) VALUES (?1, ?2) "
    "ON CONFLICT (tg_id) DO UPDATE SET balance_minor = balance_minor + excluded.balance_minor";
constexpr const char* kInsertPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system) VALUES (?1, ?2, ?3)";
constexpr const char* kInsertChargedPayment =
    "INSERT INTO payments (tg_id, amount_minor, payment_system, telegram_payment_charge_id) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kSelectCharge =
    "SELECT credited FROM payments WHERE telegram_payment_charge_id = ?1";
constexpr const char* kMarkCredited =
    "UPDATE payments SET credited = 1 WHERE telegram_payment_charge_id = ?1";
constexpr const char* kSelectBalance = "SELECT balance_minor FROM balances WHERE tg_id = ?1";
constexpr const char* kSelectPayments =
    "SELECT id, tg_id, amount_minor, payment_system, created_at, telegram_payment_charge_id "
    "FROM payments "
    "WHERE ?1 IS NULL OR tg_id = ?1 ORDER BY id";
constexpr const char* kInsertKey = "INSERT INTO keys (tg_id, \"key\") VALUES (?1, ?2)";

// --- SQLite handles ---------------------------------------------------------------------------

struct ConnectionCloser {
  void operator()(sqlite3* connection) const noexcept { sqlite3_close_v2(connection); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using ConnectionHandle = std::unique_ptr<sqlite3, ConnectionCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[noreturn]] void fail(sqlite3* connection) {
  throw DatabaseError(fmt::format("database: {}", sqlite3_errmsg(connection)));
}

// A prepared statement in use. Leaving the scope resets it and drops its bindings, so the
// connection's cache can hand it out again.
class Statement {
public:
  Statement(sqlite3* connection, sqlite3_stmt* statement)
      : connection_(connection), statement_(statement) {}
  ~Statement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind_int64(int index, std::int64_t value) {
    check(sqlite3_bind_int64(statement_, index, value));
    return *this;
  }
  Statement& bind_text(int index, std::string_view value) {
    check(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  Statement& bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
  }
  Statement& bind_optional_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
  }
  Statement& bind_null(int index) {
    check(sqlite3_bind_null(statement_, index));
    return *this;
  }

  // True while there is a row to read.
  bool next_row() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    fail(connection_);
  }
  // Runs a statement that returns no rows.
  void run() {
    while (next_row()) {
    }
  }

  [[nodiscard]] std::int64_t int64_at(int column) const {
    return sqlite3_column_int64(statement_, column);
  }
  [[nodiscard]] std::optional<std::string> optional_text_at(int column) const {
    if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::nullopt;
    return text_at(column);
  }
  [[nodiscard]] std::string text_at(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    if (text == nullptr) return {};
    return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
  }

private:
  void check(int result) const {
    if (result != SQLITE_OK) fail(connection_);
  }

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

class Connection {
public:
  static Connection open(const std::string& path) {
    sqlite3* raw = nullptr;
    // One thread uses the connection, so SQLite's own locking is not needed.
    const int result = sqlite3_open_v2(
        path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
        nullptr);
    ConnectionHandle handle(raw);
    if (result != SQLITE_OK) {
      throw DatabaseError(fmt::format("database: cannot open '{}': {}", path,
                                      raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(result)));
    }
    Connection connection(std::move(handle));
    if (sqlite3_busy_timeout(connection.get(), kBusyTimeoutMs) != SQLITE_OK) fail(connection.get());
    if (path != ":memory:" && !path.empty()) connection.execute(kUseWriteAheadLog);
    connection.execute(kCreateSchema);
    return connection;
  }

  [[nodiscard]] sqlite3* get() const noexcept { return handle_.get(); }

  // Runs SQL without parameters (schema, pragmas, transaction control).
  void execute(const char* sql) {
    if (sqlite3_exec(get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(get());
  }

  // Each SQL constant is prepared once and kept for the life of the connection.
  Statement prepare(const char* sql) {
    auto& cached = statements_[sql];
    if (!cached) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) !=
          SQLITE_OK) {
        fail(get());
      }
      cached.reset(raw);
    }
    return Statement(get(), cached.get());
  }

private:
  explicit Connection(ConnectionHandle handle) : handle_(std::move(handle)) {}

  // Declared after the handle: statements are finalized before the connection closes.
  ConnectionHandle handle_;
  std::unordered_map<const char*, StatementHandle> statements_;
};

// Commits on request; rolls back when left by an exception.
class WriteTransaction {
public:
  explicit WriteTransaction(Connection& connection) : connection_(connection) {
    connection_.execute(kBeginWrite);
  }
  ~WriteTransaction() {
    if (!committed_) sqlite3_exec(connection_.get(), kRollback, nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    connection_.execute(kCommit);
    committed_ = true;
  }

private:
  Connection& connection_;
  bool committed_ = false;
};

}  // namespace

// --- Database ---------------------------------------------------------------------------------

struct Database::Impl {
  // The connection is opened, used and closed only on the pool's single thread.
  boost::asio::thread_pool pool{1};
  std::optional<Connection> connection;
  // The charge id of the payment message being handled in each user's chat.
  std::mutex charges_mutex;
  std::unordered_map<std::int64_t, std::string> expected_charges;

  std::optional<std::string> expected_charge(std::int64_t tg_id) {
    std::lock_guard lock(charges_mutex);
    auto found = expected_charges.find(tg_id);
    if (found == expected_charges.end()) return std::nullopt;
    return found->second;
  }

  ~Impl() {
    boost::asio::post(pool, [this] { connection.reset(); });
    pool.join();
  }

  // Runs `work(connection)` on the database thread; the caller resumes on its own executor.
  template <class Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, Connection&>> run(Work work) {
    using Result = std::invoke_result_t<Work&, Connection&>;
    // Named, not temporaries: GCC 12 destroys a lambda or braced temporary that is an argument
    // inside a co_await expression twice.
    auto on_pool = [this, work = std::move(work)]() mutable -> boost::asio::awaitable<Result> {
      co_return work(*connection);
    };
    auto operation = boost::asio::co_spawn(pool, std::move(on_pool), boost::asio::use_awaitable);
    co_return co_await framework::translate_cancellation(std::move(operation));
  }
};

std::shared_ptr<Database> Database::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  std::packaged_task<void()> opening([&impl, &path] { impl->connection.emplace(Connection::open(path)); });
  auto opened = opening.get_future();
  boost::asio::post(impl->pool, std::move(opening));
  opened.get();
  // The constructor is private, so make_shared cannot reach it; the pointer is owned at once.
  return std::shared_ptr<Database>(new Database(std::move(impl)));
}

Database::Database(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Database::~Database() = default;

boost::asio::awaitable<std::optional<std::int64_t>> Database::get_key_count(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    auto statement = connection.prepare(kCountKeys);
    statement.bind_int64(1, tg_id);
    statement.next_row();
    return statement.int64_at(0);
  };
  co_return co_await impl_->run(std::move(work));
}

boost::asio::awaitable<bool> Database::check_user_exists(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) {
    auto statement = connection.prepare(kFindUser);
    statement.bind_int64(1, tg_id);
    return statement.next_row();
  };
  co_return co_await impl_->run(std::move(work));
}

boost::asio::awaitable<void> Database::add_user(AddUserParams params) {
  auto work = [params = std::move(params)](Connection& connection) {
    WriteTransaction transaction(connection);
    connection.prepare(kInsertUser)
        .bind_int64(1, params.tg_id)
        .bind_optional_text(2, params.username)
        .bind_text(3, params.first_name)
        .bind_optional_text(4, params.last_name)
        .bind_optional_text(5, params.language_code)
        .bind_int64(6, params.is_bot ? 1 : 0)
        .run();
    connection.prepare(kInsertZeroBalance).bind_int64(1, params.tg_id).run();
    transaction.commit();
  };
  co_await impl_->run(std::move(work));
}

boost::asio::awaitable<void> Database::add_payment(std::int64_t tg_id, double amount,
                                                   std::string payment_system) {
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, payment_system = std::move(payment_system),
               charge_id = impl_->expected_charge(tg_id)](Connection& connection) {
    if (charge_id) {
      // A payment delivered again keeps its first record.
      connection.prepare(kInsertChargedPayment)
          .bind_int64(1, tg_id)
          .bind_int64(2, amount_minor)
          .bind_text(3, payment_system)
          .bind_text(4, *charge_id)
          .run();
      return;
    }
    connection.prepare(kInsertPayment)
        .bind_int64(1, tg_id)
        .bind_int64(2, amount_minor)
        .bind_text(3, payment_system)
        .run();
  };
  co_await impl_->run(std::move(work));
}

boost::asio::awaitable<void> Database::update_balance(std::int64_t tg_id, double amount) {
  const std::int64_t amount_minor = to_minor_units(amount);
  auto work = [tg_id, amount_minor, charge_id = impl_->expected_charge(tg_id)](Connection& connection) {
    WriteTransaction transaction(connection);
    if (charge_id) {
      auto recorded = connection.prepare(kSelectCharge);
      recorded.bind_text(1, *charge_id);
      if (recorded.next_row()) {
        if (recorded.int64_at(0) != 0) return;  // credited before: the transaction rolls back
        connection.prepare(kMarkCredited).bind_text(1, *charge_id).run();
      }
    }
    // A payment may arrive for a user the bot has not stored yet; the credit must not be lost.
    connection.prepare(kInsertBareUser).bind_int64(1, tg_id).run();
    connection.prepare(kAddToBalance).bind_int64(1, tg_id).bind_int64(2, amount_minor).run();
    transaction.commit();
  };
  co_await impl_->run(std::move(work));
}

boost::asio::awaitable<ChargeState> Database::charge_state(std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) {
    auto statement = connection.prepare(kSelectCharge);
    statement.bind_text(1, charge_id);
    if (!statement.next_row()) return ChargeState::unknown;
    return statement.int64_at(0) != 0 ? ChargeState::credited : ChargeState::recorded;
  };
  co_return co_await impl_->run(std::move(work));
}

Database::ExpectedCharge::ExpectedCharge(Database& database, std::int64_t tg_id,
                                         std::string charge_id)
    : database_(&database), tg_id_(tg_id), charge_id_(std::move(charge_id)) {
  std::lock_guard lock(database_->impl_->charges_mutex);
  database_->impl_->expected_charges.insert_or_assign(tg_id_, charge_id_);
}

Database::ExpectedCharge::~ExpectedCharge() {
  std::lock_guard lock(database_->impl_->charges_mutex);
  auto& charges = database_->impl_->expected_charges;
  if (auto found = charges.find(tg_id_); found != charges.end() && found->second == charge_id_) {
    charges.erase(found);
  }
}

boost::asio::awaitable<std::optional<std::int64_t>> Database::get_balance_minor(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) -> std::optional<std::int64_t> {
    auto statement = connection.prepare(kSelectBalance);
    statement.bind_int64(1, tg_id);
    if (!statement.next_row()) return std::nullopt;
    return statement.int64_at(0);
  };
  co_return co_await impl_->run(std::move(work));
}

boost::asio::awaitable<std::vector<PaymentRecord>> Database::list_payments(
    std::optional<std::int64_t> tg_id) {
  auto work = [tg_id](Connection& connection) {
    auto statement = connection.prepare(kSelectPayments);
    statement.bind_optional_int64(1, tg_id);
    std::vector<PaymentRecord> payments;
    while (statement.next_row()) {
      payments.push_back({.id = statement.int64_at(0),
                          .tg_id = statement.int64_at(1),
                          .amount_minor = statement.int64_at(2),
                          .payment_system = statement.text_at(3),
                          .created_at = statement.text_at(4),
                          .telegram_payment_charge_id = statement.optional_text_at(5)});
    }
    return payments;
  };
  co_return co_await impl_->run(std::move(work));
}

boost::asio::awaitable<void> Database::add_key(std::int64_t tg_id, std::string key) {
  auto work = [tg_id, key = std::move(key)](Connection& connection) {
    connection.prepare(kInsertKey).bind_int64(1, tg_id).bind_text(2, key).run();
  };
  co_await impl_->run(std::move(work));
}

// --- Money ------------------------------------------------------------------------------------

std::int64_t to_minor_units(double amount) {
  if (!std::isfinite(amount)) {
    throw framework::ValueError(fmt::format("the amount {} is not a finite number", amount));
  }
  const double scaled = amount * 100.0;
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  if (!(scaled > -kInt64Bound && scaled < kInt64Bound)) {
    throw framework::ValueError(fmt::format("the amount {} is too large to be stored", amount));
  }
  return std::llround(scaled);
}

std::string format_minor_units(std::int64_t amount_minor) {
  const bool negative = amount_minor < 0;
  // Unsigned negation, so that the smallest int64 has a magnitude too.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(amount_minor)
                                           : static_cast<std::uint64_t>(amount_minor);
  return fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
}

}  // namespace host
