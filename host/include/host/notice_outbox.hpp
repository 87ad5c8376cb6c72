#pragma once

// The outbox of payment notices. A credit writes its notice in the credit's own transaction
// (Database::update_balance), so a payment is announced once, whoever credited it, and only when
// a credit went through. The outbox sends what is pending: the notice of the payment in hand as
// soon as its credit has committed (deliver), and every other one while the bot runs (run), such
// as one whose credit committed although its COMMIT answer was lost, or one Telegram could not
// take a moment ago. Each notice is claimed before it is sent (Database::claim_notice), so that
// of the processes sharing a database (replicas, reconcile) one sends it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/bot.hpp"
#include "host/database.hpp"

namespace host {

struct NoticeOutboxOptions {
  // How long a claim on a notice holds unless its sender extends it, which it does every third
  // of that while it sends: a slow send (the client's timeouts, its waits on 429 answers) keeps
  // its claim, and a notice whose sender died while sending goes out this long after.
  std::chrono::milliseconds lease = std::chrono::seconds(6);
  // How often run() looks for pending notices.
  std::chrono::milliseconds interval = std::chrono::seconds(2);
  // The most notices claimed at once.
  std::size_t batch = 50;
};

class NoticeOutbox {
public:
  NoticeOutbox(framework::Bot& bot, std::shared_ptr<Database> database,
               NoticeOutboxOptions options = {});
  NoticeOutbox(const NoticeOutbox&) = delete;
  NoticeOutbox& operator=(const NoticeOutbox&) = delete;

  // Sends the notice of this charge, when it is pending and no other process is sending it: the
  // notice the credit in hand wrote. True when it reached the user. A failure to send is logged
  // and leaves the notice pending for run(), so the credit that wrote it stands.
  boost::asio::awaitable<bool> deliver(std::string charge_id);
  // Sends the pending notices no other process is sending, oldest first; gives how many reached
  // the user. Throws when the database cannot be read.
  boost::asio::awaitable<std::size_t> deliver_pending();
  // deliver_pending() every `interval` until stop(); a failing database is logged and tried again
  // at the next round.
  boost::asio::awaitable<void> run();
  void stop();

private:
  // What became of one notice this time.
  struct Outcome {
    NoticeState state = NoticeState::pending;
    std::optional<std::string> error;
  };

  // Sends while it keeps the notice claimed.
  boost::asio::awaitable<Outcome> send_claimed(const PaymentNotice& notice);
  boost::asio::awaitable<Outcome> send(const PaymentNotice& notice);
  boost::asio::awaitable<void> keep_claimed(std::string charge_id);
  boost::asio::awaitable<bool> settle(const PaymentNotice& notice, Outcome outcome);
  // Marks left over from a database that failed right after Telegram took a notice: the notice
  // stays claimed meanwhile, so nobody sends it again, and the mark is tried again before the
  // claim runs out.
  boost::asio::awaitable<void> mark_left_over();

  framework::Bot* bot_;
  std::shared_ptr<Database> database_;
  NoticeOutboxOptions options_;
  std::mutex mutex_;  // for unmarked_: handlers of several chats may deliver at once
  std::vector<std::pair<std::string, Outcome>> unmarked_;
  std::optional<boost::asio::steady_timer> wake_;
  bool stop_requested_ = false;
};

}  // namespace host
