#pragma once

// The host's database on a PostgreSQL server, which several replicas of the bot can share. Every
// statement runs on a thread of the connection pool (postgres::Pool), so the event loop never
// waits for the server.
//
// What keeps replicas apart: each write is one transaction at READ COMMITTED, and the credit of a
// payment is decided by the row of its unique charge id (UPDATE ... WHERE NOT credited RETURNING):
// of two replicas crediting the same payment, the second waits for the first's row lock and then
// finds it credited.

#include <memory>
#include <string>

#include "host/chat_claim_options.hpp"
#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/new_user.hpp"
#include "host/payment_records.hpp"
#include "host/transaction_observer.hpp"
#include "postgres_pool.hpp"

namespace host {

class PostgresDatabase final : public Database {
public:
  // Connects to the database the URL names and brings its schema up to date.
  static std::shared_ptr<PostgresDatabase> open(
      const std::string& url, std::shared_ptr<TransactionObserver> transactions = nullptr);
  PostgresDatabase(std::shared_ptr<postgres::Pool> pool, std::string url)
      : pool_(std::move(pool)), url_(std::move(url)) {}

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
  // In postgres_ledger.cpp.
  boost::asio::awaitable<void> refuse_payment(RefusedPayment payment) override;
  boost::asio::awaitable<RefundOutcome> apply_refund(RefundRequest request) override;
  boost::asio::awaitable<std::optional<PaymentRecord>> find_payment(std::string charge_id) override;
  boost::asio::awaitable<std::optional<std::int64_t>> get_balance_minor(
      std::int64_t tg_id) override;
  boost::asio::awaitable<std::vector<PaymentRecord>> list_payments(
      std::optional<std::int64_t> tg_id) override;
  boost::asio::awaitable<void> add_key(std::int64_t tg_id, std::string key) override;
  boost::asio::awaitable<ChargeState> charge_state(std::string charge_id) override;
  // In postgres_notices.cpp.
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
  // In postgres_contents.cpp.
  boost::asio::awaitable<DatabaseContents> read_contents() override;
  boost::asio::awaitable<void> load_contents(DatabaseContents contents) override;
  std::shared_ptr<framework::Inbox> inbox() override;
  std::shared_ptr<framework::BaseStorage> conversation_storage() override;
  using Database::chat_claims;
  std::shared_ptr<framework::ChatClaims> chat_claims(const ChatClaimOptions& options) override;

private:
  std::shared_ptr<postgres::Pool> pool_;
  std::string url_;  // a secret: it may carry a password
};

}  // namespace host
