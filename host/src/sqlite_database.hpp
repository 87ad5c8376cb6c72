#pragma once

// The host's database in one SQLite file, the embedded engine that needs no server. Every
// statement runs on the database's own thread (sqlite::Worker), so the event loop never waits for
// the disk.

#include <memory>
#include <string>

#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/new_user.hpp"
#include "host/payment_records.hpp"
#include "host/transaction_observer.hpp"
#include "sqlite_worker.hpp"

namespace host {

class SqliteDatabase final : public Database {
public:
  // Opens (creating or upgrading if needed) the database at `path`; ":memory:" gives a private
  // in-memory one.
  static std::shared_ptr<SqliteDatabase> open(
      const std::string& path, std::shared_ptr<TransactionObserver> transactions = nullptr);
  // Opens the database at `path` for reading only: no schema is made or upgraded and nothing is
  // written, so that a read-only file can be read; DatabaseError for a file whose schema is not
  // this program's version (sqlite::check_readable).
  static std::shared_ptr<SqliteDatabase> open_read_only(const std::string& path);
  explicit SqliteDatabase(std::shared_ptr<sqlite::Worker> worker) : worker_(std::move(worker)) {}

  boost::asio::awaitable<std::optional<std::int64_t>> get_key_count(std::int64_t tg_id) override;
  boost::asio::awaitable<bool> check_user_exists(std::int64_t tg_id) override;
  boost::asio::awaitable<void> add_user(AddUserParams params) override;
  boost::asio::awaitable<void> add_payment(
      std::int64_t tg_id, double amount, std::string payment_system,
      std::optional<std::string> charge_id,
      std::optional<std::int64_t> stars_paid = std::nullopt) override;
  boost::asio::awaitable<bool> update_balance(std::int64_t tg_id, double amount,
                                              std::optional<std::string> charge_id,
                                              std::optional<std::int64_t> paid_in_chat) override;
  // In sqlite_ledger.cpp.
  boost::asio::awaitable<void> refuse_payment(RefusedPayment payment) override;
  boost::asio::awaitable<RefundOutcome> apply_refund(RefundRequest request) override;
  boost::asio::awaitable<std::optional<PaymentRecord>> find_payment(std::string charge_id) override;
  boost::asio::awaitable<std::optional<std::int64_t>> get_balance_minor(
      std::int64_t tg_id) override;
  boost::asio::awaitable<std::vector<PaymentRecord>> list_payments(
      std::optional<std::int64_t> tg_id) override;
  boost::asio::awaitable<void> add_key(std::int64_t tg_id, std::string key) override;
  boost::asio::awaitable<ChargeState> charge_state(std::string charge_id) override;
  // In sqlite_notices.cpp.
  boost::asio::awaitable<std::vector<PaymentNotice>> pending_notices() override;
  boost::asio::awaitable<std::optional<PaymentNotice>> claim_notice(
      std::string charge_id, std::chrono::milliseconds lease) override;
  boost::asio::awaitable<std::vector<PaymentNotice>> claim_pending_notices(
      std::size_t limit, std::chrono::milliseconds lease) override;
  boost::asio::awaitable<void> extend_notice_claim(std::string charge_id,
                                                   std::chrono::milliseconds lease) override;
  boost::asio::awaitable<void> mark_notice(std::string charge_id, NoticeState state,
                                           std::optional<std::string> error) override;
  boost::asio::awaitable<void> check_writable() override;
  // In sqlite_contents.cpp.
  boost::asio::awaitable<DatabaseContents> read_contents() override;
  boost::asio::awaitable<void> load_contents(DatabaseContents contents) override;
  std::shared_ptr<framework::Inbox> inbox() override;
  std::shared_ptr<framework::BaseStorage> conversation_storage() override;

private:
  std::shared_ptr<sqlite::Worker> worker_;
};

}  // namespace host
