#pragma once

// Runs the received updates: the one component between the sources (long polling, the webhook)
// and the dispatcher. A source hands it what it received; the runner stores it in the inbox in
// one transaction (the source confirms to Telegram only after that) and then hands each update
// to the handler: one chat's updates strictly one after another in the order received,
// different chats side by side up to a cap, pre-checkout queries at once and never behind
// anything. It is the error boundary of every update and owns the one drain on stop.
//
// Several processes may share one inbox (replicas: see ChatClaims). Then a chat's updates run on
// whichever process holds the chat's claim, read back from the inbox in update-id order, whoever
// received them; a process that received an update of a chat another one holds leaves it to that
// one, which looks at the inbox again after it lets the claim go. Updates of no chat (a
// pre-checkout query) run at once where they were received. Every few seconds each process looks
// for chats with pending updates that nobody holds: those a stopped or dead process left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/chat_claims.hpp"
#include "framework/inbox.hpp"
#include "framework/pipeline/backoff.hpp"
#include "framework/pipeline/chat_queues.hpp"
#include "framework/pipeline/received_update.hpp"
#include "framework/pipeline/runner_observer.hpp"
#include "framework/types.hpp"

namespace framework::pipeline {

// Handles one update. It reports a failure by throwing: framework::StorageUnavailable when the
// bot's own storage failed (the update is tried again later), Cancelled when it was cancelled,
// anything else when the update itself failed.
// The update is lent, not handed over: it stays whole in the runner for a retry and lives until
// the handler's awaitable completes. An Update is over 3 KiB, and every by-value copy held across
// a co_await sits in a coroutine frame, once per chat in flight (up to max_concurrent_chats).
using UpdateHandler = std::function<boost::asio::awaitable<void>(const types::Update&)>;

struct RunnerConfig {
  // Chats handled at once; a chat waiting on a slow call takes one slot and holds back no other.
  std::size_t max_concurrent_chats = 1000;
  // How long stop() lets running handlers finish before they are cancelled.
  std::chrono::milliseconds shutdown_grace = std::chrono::seconds(10);
  // The wait before an update whose storage failed is tried again: doubled after each failure
  // up to the maximum. The maximum is short: a database that is back must be used at once
  // (payments wait on it), and a retry of a refused connection costs next to nothing.
  std::chrono::milliseconds first_retry_delay = std::chrono::milliseconds(250);
  std::chrono::milliseconds max_retry_delay = std::chrono::seconds(1);
  // Done entries are removed after this long (Telegram keeps an undelivered update no longer).
  std::chrono::hours keep_done = std::chrono::hours(24);
  std::chrono::minutes prune_interval = std::chrono::minutes(60);
  // Set when other processes share the inbox.
  std::shared_ptr<ChatClaims> claims;
  // How often a process sharing the inbox looks for pending updates that nobody runs.
  std::chrono::milliseconds sweep_interval = std::chrono::seconds(2);
  // How often a process sharing the inbox checks that it still holds the claims of the chats it
  // runs: a claim lost (the process was frozen, or cut off from the store, past the lease)
  // cancels the chat's handler here within this time.
  std::chrono::milliseconds claim_check_interval = std::chrono::milliseconds(100);
  // A pending update of no chat older than this was left by a process that stopped or died
  // (handlers of such updates end well within it: Telegram waits 10 s for a pre-checkout answer).
  std::chrono::seconds orphan_age = std::chrono::seconds(60);
  // Told of every update stored and every run of a handler; none by default.
  std::shared_ptr<RunnerObserver> observer;
};

class Runner {
public:
  Runner(boost::asio::any_io_executor executor, Inbox& inbox, UpdateHandler handler,
         RunnerConfig config = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Schedules the entries that a stop or a crash left pending, so that they run before anything
  // of the same chat received from now on. Call it once, before the sources start.
  boost::asio::awaitable<void> recover();

  // Stores what a source received in one transaction and schedules the updates that are new.
  // Throws when the inbox cannot be written: then nothing of the batch is scheduled but its
  // pre-checkout queries, which are answered all the same, and the source must not confirm it
  // to Telegram.
  boost::asio::awaitable<void> receive(std::vector<ReceivedUpdate> batch);

  // Records the outcomes of handled updates and prunes the inbox until stop(); then lets the
  // running handlers finish (up to shutdown_grace; the rest are cancelled and stay pending for
  // the next start) and records the last outcomes. Throws Cancelled when run() itself is
  // cancelled.
  boost::asio::awaitable<void> run();
  // Call it on the executor, once the sources have stopped.
  void stop();

  [[nodiscard]] std::size_t running() const noexcept { return tasks_.size(); }
  [[nodiscard]] std::size_t waiting() const noexcept {
    return queues_.waiting() + chats_waiting_.size();
  }

private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    types::Update update;
    bool recovered = false;  // left pending by a stop or a crash, run again at this start
    bool unstored = false;   // a pre-checkout query answered while the inbox could not store it
  };

  [[nodiscard]] Backoff storage_backoff() const {
    return {config_.first_retry_delay, config_.max_retry_delay};
  }
  // Starts the pre-checkout queries of a batch the inbox refused.
  void answer_unstored_pre_checkouts(const std::vector<ReceivedUpdate*>& batch);
  void schedule(std::optional<std::int64_t> chat, Job job);
  void start_ready_chats();
  void spawn(std::optional<std::int64_t> chat, Job job);
  boost::asio::awaitable<void> handle(Job job);
  // Runs the job until it has an outcome; none when it is left pending (stopping while the
  // storage fails).
  boost::asio::awaitable<std::optional<InboxOutcome>> attempt(const Job& job);
  // Reads an entry back; nullopt, with the outcome to record in `skipped`, when it cannot be
  // read or has expired.
  std::optional<Job> job_from(const InboxEntry& entry, bool recovered,
                              std::optional<InboxOutcome>& skipped);
  // The same, recording the outcome of an entry skipped with the batched outcomes.
  std::optional<Job> job_from(const InboxEntry& entry, bool recovered);

  // With claims: a chat has new pending updates.
  void wake_chat(std::int64_t chat);
  void spawn_chat_run(std::int64_t chat);
  boost::asio::awaitable<void> run_chat(std::int64_t chat);
  // Runs the chat's pending updates while this process holds its claim; false when stopping or
  // when the claim was lost.
  boost::asio::awaitable<bool> run_claimed_chat(const ChatClaim& claim);
  // Records an outcome at once under the claim, trying again until the inbox takes it: the
  // claim is not let go before, or another process would run the update again. False when the
  // claim was lost: then the update is the new holder's.
  boost::asio::awaitable<bool> record_now(const ChatClaim& claim, InboxOutcome outcome);
  // Cancels the runs of chats whose claims this process can no longer be sure of.
  void stop_lapsed_chats();
  void on_chat_run_end(std::uint64_t task_id, std::int64_t chat, std::exception_ptr error);
  boost::asio::awaitable<void> sweep();
  void record(InboxOutcome outcome);
  void on_task_end(std::uint64_t task_id, std::optional<std::int64_t> chat, std::int64_t update_id,
                   std::exception_ptr error);
  void cancel_tasks();
  boost::asio::awaitable<void> serve();
  // Records the outcomes collected so far; false when the inbox refused them (they are kept).
  boost::asio::awaitable<bool> flush();
  boost::asio::awaitable<void> prune();
  boost::asio::awaitable<void> drain();
  boost::asio::awaitable<void> wait_until(Clock::time_point deadline,
                                          const std::function<bool()>& done);

  boost::asio::any_io_executor executor_;
  Inbox& inbox_;
  UpdateHandler handler_;
  RunnerConfig config_;
  boost::asio::steady_timer wake_;
  ChatQueues<Job> queues_;
  std::map<std::uint64_t, std::unique_ptr<boost::asio::cancellation_signal>> tasks_;
  std::uint64_t next_task_id_ = 0;
  std::vector<InboxOutcome> outcomes_;
  // Pre-checkout queries answered before they could be stored, by update id, and when.
  std::unordered_map<std::int64_t, Clock::time_point> answered_unstored_;
  // With claims: the chats run here (`again`: new updates arrived during the run), and those
  // waiting for a slot.
  struct ChatRun {
    bool again = false;
    std::uint64_t task_id = 0;
    std::optional<ChatClaim> claim;  // while held
    bool lost = false;               // cancelled because the claim lapsed
  };
  std::unordered_map<std::int64_t, ChatRun> chat_runs_;
  std::deque<std::int64_t> chats_waiting_;
  std::size_t chat_runs_active_ = 0;
  bool stop_requested_ = false;
  bool cancelling_tasks_ = false;
};

}  // namespace framework::pipeline
