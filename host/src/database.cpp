#include "host/database.hpp"

#include <cmath>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "sqlite_connection.hpp"
#include "sqlite_conversation_storage.hpp"
#include "sqlite_inbox.hpp"
#include "sqlite_worker.hpp"

namespace host {

using sqlite::Connection;
using sqlite::WriteTransaction;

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
-- The user is told of a credit once it has committed: the notice is written in the credit's
-- transaction and marked sent once Telegram has accepted it, so that one still pending after a
-- crash is sent at the next start.
CREATE TABLE IF NOT EXISTS payment_notices (
  telegram_payment_charge_id TEXT PRIMARY KEY,
  tg_id        INTEGER NOT NULL,
  amount_minor INTEGER NOT NULL,
  state        TEXT NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'sent', 'refused')),
  created_at   TEXT NOT NULL DEFAULT (datetime('now')),
  last_error   TEXT
);
CREATE INDEX IF NOT EXISTS payment_notices_pending ON payment_notices (state)
  WHERE state = 'pending';
-- What the bot writes about itself: the probe that proves at start that the file can be written.
CREATE TABLE IF NOT EXISTS bot_meta (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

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
constexpr const char* kInsertNotice =
    "INSERT INTO payment_notices (telegram_payment_charge_id, tg_id, amount_minor) "
    "VALUES (?1, ?2, ?3) ON CONFLICT (telegram_payment_charge_id) DO NOTHING";
constexpr const char* kSelectPendingNotices =
    "SELECT telegram_payment_charge_id, tg_id, amount_minor FROM payment_notices "
    "WHERE state = 'pending' ORDER BY created_at, telegram_payment_charge_id";
constexpr const char* kSetNoticeState =
    "UPDATE payment_notices SET state = ?2, last_error = ?3 WHERE telegram_payment_charge_id = ?1";
constexpr const char* kWriteProbe =
    "INSERT INTO bot_meta (name, value) VALUES ('last_write_check', datetime('now')) "
    "ON CONFLICT (name) DO UPDATE SET value = excluded.value";

}  // namespace

// --- Database ---------------------------------------------------------------------------------

struct Database::Impl {
  std::shared_ptr<sqlite::Worker> worker;
  // The charge id of the payment message being handled in each user's chat.
  std::mutex charges_mutex;
  std::unordered_map<std::int64_t, std::string> expected_charges;

  std::optional<std::string> expected_charge(std::int64_t tg_id) {
    std::lock_guard lock(charges_mutex);
    auto found = expected_charges.find(tg_id);
    if (found == expected_charges.end()) return std::nullopt;
    return found->second;
  }

  template <class Work>
  auto run(Work work, sqlite::Durability durability = sqlite::Durability::process_crash) {
    return worker->run(std::move(work), durability);
  }
  template <class Work>
  auto read(Work work) {
    return worker->read(std::move(work));
  }
};

std::shared_ptr<Database> Database::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  const std::string schema = std::string(kCreateSchema) + SqliteInbox::kSchema +
                             SqliteConversationStorage::kSchema;
  impl->worker = sqlite::Worker::open(path, schema);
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
  co_return co_await impl_->read(std::move(work));
}

boost::asio::awaitable<bool> Database::check_user_exists(std::int64_t tg_id) {
  auto work = [tg_id](Connection& connection) {
    auto statement = connection.prepare(kFindUser);
    statement.bind_int64(1, tg_id);
    return statement.next_row();
  };
  co_return co_await impl_->read(std::move(work));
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
    if (charge_id) {
      connection.prepare(kInsertNotice)
          .bind_text(1, *charge_id)
          .bind_int64(2, tg_id)
          .bind_int64(3, amount_minor)
          .run();
    }
    transaction.commit();
  };
  // The user is told of the credit once it has committed: it must survive a power cut, and its
  // sync keeps the payment's record, committed just before, too.
  co_await impl_->run(std::move(work), sqlite::Durability::power_loss);
}

boost::asio::awaitable<ChargeState> Database::charge_state(std::string charge_id) {
  auto work = [charge_id = std::move(charge_id)](Connection& connection) {
    auto statement = connection.prepare(kSelectCharge);
    statement.bind_text(1, charge_id);
    if (!statement.next_row()) return ChargeState::unknown;
    return statement.int64_at(0) != 0 ? ChargeState::credited : ChargeState::recorded;
  };
  co_return co_await impl_->read(std::move(work));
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
  co_return co_await impl_->read(std::move(work));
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
  co_return co_await impl_->read(std::move(work));
}

boost::asio::awaitable<void> Database::add_key(std::int64_t tg_id, std::string key) {
  auto work = [tg_id, key = std::move(key)](Connection& connection) {
    connection.prepare(kInsertKey).bind_int64(1, tg_id).bind_text(2, key).run();
  };
  co_await impl_->run(std::move(work));
}

std::optional<std::string> Database::expected_charge(std::int64_t tg_id) const {
  return impl_->expected_charge(tg_id);
}

boost::asio::awaitable<std::vector<PaymentNotice>> Database::pending_notices() {
  auto work = [](Connection& connection) {
    auto statement = connection.prepare(kSelectPendingNotices);
    std::vector<PaymentNotice> notices;
    while (statement.next_row()) {
      notices.push_back({.telegram_payment_charge_id = statement.text_at(0),
                         .tg_id = statement.int64_at(1),
                         .amount_minor = statement.int64_at(2)});
    }
    return notices;
  };
  co_return co_await impl_->read(std::move(work));
}

boost::asio::awaitable<void> Database::mark_notice(std::string charge_id, NoticeState state,
                                                   std::optional<std::string> error) {
  auto work = [charge_id = std::move(charge_id), state,
               error = std::move(error)](Connection& connection) {
    connection.prepare(kSetNoticeState)
        .bind_text(1, charge_id)
        .bind_text(2, state == NoticeState::sent ? "sent" : "refused")
        .bind_optional_text(3, error)
        .run();
  };
  co_await impl_->run(std::move(work));
}

boost::asio::awaitable<void> Database::check_writable() {
  auto work = [](Connection& connection) {
    WriteTransaction transaction(connection);
    connection.prepare(kWriteProbe).run();
    transaction.commit();
  };
  co_await impl_->run(std::move(work));
}

std::shared_ptr<framework::Inbox> Database::inbox() {
  return std::make_shared<SqliteInbox>(impl_->worker);
}

std::shared_ptr<framework::BaseStorage> Database::conversation_storage() {
  return std::make_shared<SqliteConversationStorage>(impl_->worker);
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
