#pragma once

// The host's database: users, balances, payments and keys, the notices of credited payments, the
// inbox of received updates and the conversations, in SQLite or PostgreSQL (open_database.hpp).
// No operation blocks the event loop. Failures are raised as told in database_errors.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/chat_claims.hpp"
#include "framework/inbox.hpp"
#include "framework/storage.hpp"
#include "host/chat_claim_options.hpp"
#include "host/database_contents.hpp"
#include "host/new_user.hpp"
#include "host/payment_records.hpp"

namespace host {

// The host's storage. Two engines implement it: SQLite, a file on this machine that needs no
// server (the default), and PostgreSQL, which several replicas of the bot can share. Every
// operation runs off the event loop and resumes the caller on its own executor.
class Database {
public:
  Database() = default;
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The module's operations.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> get_key_count(std::int64_t tg_id) = 0;
  virtual boost::asio::awaitable<bool> check_user_exists(std::int64_t tg_id) = 0;
  // Stores a new user; a user who is already stored is left as is.
  virtual boost::asio::awaitable<void> add_user(AddUserParams params) = 0;
  // Records a payment of `amount` (in the balance's currency) made with `payment_system`. Under
  // a charge id a payment is recorded once: Telegram delivers a payment message again when the
  // bot stopped before confirming it, and the record made the first time stays the only one.
  // `stars_paid` is what the user paid in Telegram Stars, when known.
  virtual boost::asio::awaitable<void> add_payment(
      std::int64_t tg_id, double amount, std::string payment_system,
      std::optional<std::string> charge_id,
      std::optional<std::int64_t> stars_paid = std::nullopt) = 0;
  // Adds `amount` to the user's balance; a user not stored yet is created with that balance.
  // The credit of a payment recorded under `charge_id` happens once, in the transaction that
  // marks the payment credited and writes its pending notice: the call that credits is the one
  // that writes the notice, so a payment is announced once whoever credits it (the bot, a
  // replica, reconcile). A payment refused or refunded is never credited. True when this call
  // credited, false when it found the payment credited, refused or refunded already.
  // `paid_in_chat` goes into the notice (PaymentNotice).
  virtual boost::asio::awaitable<bool> update_balance(
      std::int64_t tg_id, double amount, std::optional<std::string> charge_id,
      std::optional<std::int64_t> paid_in_chat = std::nullopt) = 0;
  // Records a payment the bot will not credit, under its charge id; a payment credited already
  // is left as it is.
  virtual boost::asio::awaitable<void> refuse_payment(RefusedPayment payment) = 0;
  // Applies a refund in one transaction keyed by the charge id: the payment is marked refunded
  // (once: a second refund finds it refunded) and what was credited for it is taken from the
  // balance.
  virtual boost::asio::awaitable<RefundOutcome> apply_refund(RefundRequest request) = 0;

  // Operator reads.
  virtual boost::asio::awaitable<std::optional<std::int64_t>> get_balance_minor(
      std::int64_t tg_id) = 0;
  // Every payment, or one user's, in the order recorded.
  virtual boost::asio::awaitable<std::vector<PaymentRecord>> list_payments(
      std::optional<std::int64_t> tg_id) = 0;
  // Gives the user a key (the host's product); used by tests and the operator.
  virtual boost::asio::awaitable<void> add_key(std::int64_t tg_id, std::string key) = 0;

  virtual boost::asio::awaitable<ChargeState> charge_state(std::string charge_id) = 0;
  // The payment recorded under the charge id, if any.
  virtual boost::asio::awaitable<std::optional<PaymentRecord>> find_payment(
      std::string charge_id) = 0;

  // The notices of credited payments that Telegram has not accepted yet, oldest first.
  virtual boost::asio::awaitable<std::vector<PaymentNotice>> pending_notices() = 0;
  // The notice outbox's claims. A process that is about to send a pending notice claims it for
  // `lease`; no other process (a replica, reconcile) claims it meanwhile, so each notice has one
  // sender at a time. Its sender extends the claim while it sends; a claim that nobody extends
  // runs out after the lease (its sender died while sending), and the notice is sent again.
  // The pending notice of this charge, claimed; none when it is not pending or claimed already.
  virtual boost::asio::awaitable<std::optional<PaymentNotice>> claim_notice(
      std::string charge_id, std::chrono::milliseconds lease) = 0;
  // Up to `limit` pending notices nobody holds, oldest first, claimed.
  virtual boost::asio::awaitable<std::vector<PaymentNotice>> claim_pending_notices(
      std::size_t limit, std::chrono::milliseconds lease) = 0;
  // Holds a claimed notice for another `lease` from now: its sender does so while it sends.
  virtual boost::asio::awaitable<void> extend_notice_claim(std::string charge_id,
                                                           std::chrono::milliseconds lease) = 0;
  // Ends the notice's claim, if any, in this state.
  virtual boost::asio::awaitable<void> mark_notice(std::string charge_id, NoticeState state,
                                                   std::optional<std::string> error) = 0;

  // Writes to the database and commits; DatabaseUnavailable (or DatabaseError) when it cannot.
  // The bot checks this at start: a database it cannot write would lose every payment.
  virtual boost::asio::awaitable<void> check_writable() = 0;

  // Everything the bot keeps about its users, as of one moment (not the inbox, not the
  // conversations), in the order of their keys.
  virtual boost::asio::awaitable<DatabaseContents> read_contents() = 0;
  // Writes `contents` in one transaction, keeping the ids of payments and keys. Refused with
  // DatabaseError when the database holds users or payments already: it is meant for a new one.
  virtual boost::asio::awaitable<void> load_contents(DatabaseContents contents) = 0;

  // The inbox of received updates and the conversation storage, in this database.
  virtual std::shared_ptr<framework::Inbox> inbox() = 0;
  virtual std::shared_ptr<framework::BaseStorage> conversation_storage() = 0;
  // Claims on chats for processes that share this database's inbox (replicas); none when the
  // engine serves one process only (SQLite).
  std::shared_ptr<framework::ChatClaims> chat_claims() { return chat_claims(ChatClaimOptions{}); }
  virtual std::shared_ptr<framework::ChatClaims> chat_claims(const ChatClaimOptions& /*options*/) {
    return nullptr;
  }
};

}  // namespace host
