#include "framework/pipeline/runner.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"
#include "framework/transport/json_codec.hpp"
#include "retire_signal.hpp"

namespace framework::pipeline {

namespace asio = boost::asio;

namespace {

// How long Telegram waits for the answer to a pre-checkout query before it cancels the payment.
constexpr std::chrono::seconds kPreCheckoutAnswerTime{10};

// What became of one run of a handler.
struct Attempt {
  enum Kind { handled, failed, storage_failed, cancelled, claim_lost } kind = handled;
  std::string error;
};

HandlerOutcome outcome_of(Attempt::Kind kind) {
  switch (kind) {
    case Attempt::handled: return HandlerOutcome::handled;
    case Attempt::failed: return HandlerOutcome::failed;
    case Attempt::storage_failed: return HandlerOutcome::storage_failed;
    case Attempt::cancelled:
    case Attempt::claim_lost: return HandlerOutcome::cancelled;
  }
  return HandlerOutcome::failed;
}

}  // namespace

std::string_view to_string(HandlerOutcome outcome) {
  switch (outcome) {
    case HandlerOutcome::handled: return "handled";
    case HandlerOutcome::failed: return "failed";
    case HandlerOutcome::storage_failed: return "storage_failed";
    case HandlerOutcome::cancelled: return "cancelled";
  }
  return "failed";
}

// Arguments of co_await'ed calls are built in named variables: GCC 12 destroys a braced
// temporary (or a lambda) in a co_await expression twice.

Runner::Runner(asio::any_io_executor executor, Inbox& inbox, UpdateHandler handler,
               RunnerConfig config)
    : executor_(std::move(executor)), inbox_(inbox), handler_(std::move(handler)), config_(config),
      wake_(executor_), queues_(config_.max_concurrent_chats) {}

Runner::~Runner() = default;

std::optional<Runner::Job> Runner::job_from(const InboxEntry& entry, bool recovered) {
  std::optional<InboxOutcome> skipped;
  std::optional<Job> job = job_from(entry, recovered, skipped);
  if (skipped) record(std::move(*skipped));
  return job;
}

std::optional<Runner::Job> Runner::job_from(const InboxEntry& entry, bool recovered,
                                            std::optional<InboxOutcome>& skipped) {
  types::Update update;
  std::optional<std::string> unreadable;
  try {
    update = transport::parse_update(boost::json::parse(entry.raw));
  } catch (const std::exception& error) {
    unreadable = error.what();
  }
  if (unreadable) {
    spdlog::error("Skipping update {}: {}", entry.update_id, *unreadable);
    skipped = {.update_id = entry.update_id, .state = InboxState::unreadable, .error = unreadable};
    return std::nullopt;
  }
  if (update.pre_checkout_query &&
      std::chrono::system_clock::now() - entry.received_at > kPreCheckoutAnswerTime) {
    // Telegram has cancelled the payment already; an answer now would only be refused.
    skipped = {.update_id = entry.update_id,
               .state = InboxState::done,
               .error = "expired before it could be answered again"};
    return std::nullopt;
  }
  return Job{.update = std::move(update), .recovered = recovered};
}

asio::awaitable<void> Runner::recover() {
  if (config_.claims) {
    // What is pending may be in another process's hands: only what nobody holds runs here.
    co_await sweep();
    co_return;
  }
  std::vector<InboxEntry> entries = co_await inbox_.pending();
  std::size_t resumed = 0;
  for (auto& entry : entries) {
    auto job = job_from(entry, true);
    if (!job) continue;
    ++resumed;
    schedule(entry.chat, std::move(*job));
  }
  if (resumed > 0) {
    spdlog::info("Resuming {} update(s) received before the last stop", resumed);
  }
}

asio::awaitable<void> Runner::receive(std::vector<ReceivedUpdate> batch) {
  std::vector<InboxEntry> entries;
  std::vector<ReceivedUpdate*> to_schedule;  // once stored
  entries.reserve(batch.size());
  to_schedule.reserve(batch.size());
  const auto now = std::chrono::system_clock::now();
  for (auto& received : batch) {
    entries.push_back({.update_id = received.update_id,
                       .chat = received.chat,
                       .raw = std::move(received.raw),
                       .state = received.update ? InboxState::pending : InboxState::unreadable,
                       .last_error = received.unreadable_reason,
                       .received_at = now});
    to_schedule.push_back(&received);
  }
  if (entries.empty()) co_return;

  std::vector<std::int64_t> stored;
  std::exception_ptr refusal;
  try {
    stored = co_await inbox_.store(std::move(entries));
  } catch (const StorageUnavailable&) {
    refusal = std::current_exception();
  }
  if (refusal) {
    answer_unstored_pre_checkouts(to_schedule);
    std::rethrow_exception(refusal);
  }
  const std::unordered_set<std::int64_t> fresh(stored.begin(), stored.end());
  for (ReceivedUpdate* received : to_schedule) {
    if (!fresh.contains(received->update_id)) continue;  // delivered again: already in hand
    if (answered_unstored_.erase(received->update_id) > 0) {
      record({.update_id = received->update_id,
              .state = InboxState::done,
              .error = "answered before it could be stored"});
      continue;
    }
    if (config_.observer) {
      config_.observer->received(received->update ? update_kind(*received->update) : "unreadable");
    }
    if (!received->update) {
      spdlog::error("Skipping update {}: {}", received->update_id,
                    received->unreadable_reason.value_or("it cannot be read"));
      continue;
    }
    // A pre-checkout query has no chat, so it starts at once, behind nothing: Telegram cancels
    // the payment when it is not answered within 10 seconds. It is started once stored, like
    // every update: a query delivered again is then not answered twice, and one a crash
    // interrupted is answered by the bot started again (in time when the restart is quick).
    // While the inbox cannot be written it is answered all the same (see
    // answer_unstored_pre_checkouts).
    if (config_.claims && received->chat) {
      // Read back from the inbox by whichever process holds the chat.
      wake_chat(*received->chat);
      continue;
    }
    schedule(received->chat, Job{.update = std::move(*received->update)});
  }
}

void Runner::answer_unstored_pre_checkouts(const std::vector<ReceivedUpdate*>& batch) {
  // Answering needs no storage, and a sale refused while the database is away is lost: the user
  // walks off. The payment itself is safe without the inbox: the source confirms nothing of a
  // batch that was not stored, so Telegram delivers the successful payment again until it is.
  // A query answered this way is remembered, so that once its batch is stored it is not
  // answered again; the memory lasts as long as Telegram waits for an answer.
  const auto now = Clock::now();
  std::erase_if(answered_unstored_,
                [now](const auto& item) { return now - item.second > 2 * kPreCheckoutAnswerTime; });
  for (ReceivedUpdate* received : batch) {
    if (!received->update || !received->update->pre_checkout_query) continue;
    if (!answered_unstored_.try_emplace(received->update_id, now).second) continue;
    spdlog::warn("Answering the pre-checkout query of update {} though the inbox cannot store it",
                 received->update_id);
    spawn(std::nullopt, Job{.update = *received->update, .unstored = true});
  }
}

void Runner::schedule(std::optional<std::int64_t> chat, Job job) {
  if (!chat) {
    spawn(std::nullopt, std::move(job));
    return;
  }
  queues_.push(*chat, std::move(job));
  start_ready_chats();
}

void Runner::start_ready_chats() {
  // Once stopping, what has not started stays pending for the next start: a chat with a backlog
  // would otherwise keep starting handlers until the grace ends and one is cut off midway.
  if (stop_requested_ || cancelling_tasks_) return;
  while (auto job = queues_.next()) spawn(job->chat, std::move(job->item));
  while (!chats_waiting_.empty() && chat_runs_active_ < config_.max_concurrent_chats) {
    const std::int64_t chat = chats_waiting_.front();
    chats_waiting_.pop_front();
    spawn_chat_run(chat);
  }
}

void Runner::spawn(std::optional<std::int64_t> chat, Job job) {
  const std::uint64_t task_id = next_task_id_++;
  const std::int64_t update_id = job.update.update_id;
  auto& signal = tasks_[task_id];
  signal = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(executor_, handle(std::move(job)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [this, task_id, chat, update_id](std::exception_ptr error) {
                       on_task_end(task_id, chat, update_id, std::move(error));
                     }));
}

asio::awaitable<std::optional<InboxOutcome>> Runner::attempt(const Job& job) {
  const std::int64_t update_id = job.update.update_id;
  Backoff backoff = storage_backoff();
  for (;;) {
    Attempt run;
    const auto started = config_.observer ? Clock::now() : Clock::time_point();
    try {
      co_await handler_(job.update);
    } catch (const Cancelled&) {
      run = {Attempt::cancelled, {}};
    } catch (const ClaimLost& error) {
      run = {Attempt::claim_lost, error.what()};
    } catch (const StorageUnavailable& error) {
      run = {Attempt::storage_failed, error.what()};
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) {
        run = {Attempt::cancelled, {}};
      } else {
        run = {Attempt::failed, error.what()};
      }
    } catch (const std::exception& error) {
      run = {Attempt::failed, error.what()};
    } catch (...) {
      run = {Attempt::failed, "an unknown error"};
    }
    if (config_.observer) {
      config_.observer->handled(update_kind(job.update), outcome_of(run.kind),
                                Clock::now() - started);
    }

    switch (run.kind) {
      case Attempt::handled:
        co_return InboxOutcome{.update_id = update_id, .state = InboxState::done};
      case Attempt::cancelled:
        // Not handled: it stays pending and runs again at the next start.
        throw Cancelled{};
      case Attempt::claim_lost:
        // Another process holds the chat now and runs the update again, from its start.
        spdlog::error("Update {} ({}) was stopped midway: {}", update_id, describe(job.update),
                      run.error);
        co_return std::nullopt;
      case Attempt::failed:
        if (job.recovered && job.update.pre_checkout_query) {
          // Most likely answered before the crash, and Telegram refuses a second answer.
          spdlog::warn("Update {} ({}), run again after a restart, was refused: {}", update_id,
                       describe(job.update), run.error);
          co_return InboxOutcome{
              .update_id = update_id, .state = InboxState::done, .error = run.error};
        }
        // Its own fault: running it again would fail again and hold back its chat.
        spdlog::error("Update {} failed: {}", update_id, run.error);
        co_return InboxOutcome{
            .update_id = update_id, .state = InboxState::failed, .error = run.error};
      case Attempt::storage_failed: break;
    }

    // The bot's storage failed: the update is not at fault and must not be lost (a payment may
    // be in it), so it is tried again until it commits. Its chat waits; other chats go on.
    if (stop_requested_) {
      spdlog::error("Update {} ({}) could not be completed because the bot's storage failed: {}; "
                    "stopping, so it stays pending for the next start",
                    update_id, describe(job.update), run.error);
      co_return std::nullopt;
    }
    spdlog::error("Update {} ({}) could not be completed because the bot's storage failed: {}; "
                  "trying again in {} ms",
                  update_id, describe(job.update), run.error, backoff.peek().count());
    bool noted = true;
    try {
      co_await inbox_.note_attempt(update_id, run.error);
    } catch (const std::exception&) {
      noted = false;  // the same storage, most likely; the retry matters, not the note
    }
    if (!noted) spdlog::debug("Could not count the failed attempt of update {}", update_id);
    asio::steady_timer pause(executor_, backoff.next());
    co_await translate_cancellation(pause.async_wait(asio::use_awaitable));
  }
}

asio::awaitable<void> Runner::handle(Job job) {
  std::optional<InboxOutcome> outcome = co_await attempt(job);
  // An update the inbox does not have gets its outcome once it is stored.
  if (outcome && !job.unstored) record(std::move(*outcome));
}

void Runner::record(InboxOutcome outcome) {
  outcomes_.push_back(std::move(outcome));
  wake_.cancel();
}

void Runner::on_task_end(std::uint64_t task_id, std::optional<std::int64_t> chat,
                         std::int64_t update_id, std::exception_ptr error) {
  if (auto found = tasks_.find(task_id); found != tasks_.end()) {
    detail::retire(executor_, std::move(found->second));
    tasks_.erase(found);
  }
  if (error && !cancelling_tasks_) {
    spdlog::warn("Update {} was cancelled before it was handled; it stays pending", update_id);
  }
  if (chat) {
    queues_.done(*chat);
    start_ready_chats();
  }
  wake_.cancel();
}

// --- Chats shared with other processes -------------------------------------------------------

void Runner::wake_chat(std::int64_t chat) {
  if (stop_requested_) return;  // left for the next holder
  auto [run, fresh] = chat_runs_.try_emplace(chat);
  if (!fresh) {
    // Running here (or waiting for a slot): the run reads the inbox again before it ends.
    run->second.again = true;
    return;
  }
  chats_waiting_.push_back(chat);
  start_ready_chats();
}

void Runner::spawn_chat_run(std::int64_t chat) {
  ++chat_runs_active_;
  const std::uint64_t task_id = next_task_id_++;
  chat_runs_.at(chat).task_id = task_id;
  auto& signal = tasks_[task_id];
  signal = std::make_unique<asio::cancellation_signal>();
  asio::co_spawn(
      executor_, run_chat(chat),
      asio::bind_cancellation_slot(signal->slot(), [this, task_id, chat](std::exception_ptr error) {
        on_chat_run_end(task_id, chat, std::move(error));
      }));
}

asio::awaitable<void> Runner::run_chat(std::int64_t chat) {
  ChatClaims& claims = *config_.claims;
  Backoff backoff = storage_backoff();
  while (!stop_requested_) {
    chat_runs_.at(chat).again = false;
    std::optional<ChatClaim> claim;
    bool finished = false;
    bool cancelled = false;
    std::optional<std::string> failure;
    try {
      claim = co_await claims.try_claim(chat);
      if (!claim) co_return;  // its holder reads the inbox again once it lets the claim go
      chat_runs_.at(chat).claim = claim;
      finished = co_await run_claimed_chat(*claim);
    } catch (const Cancelled&) {
      cancelled = true;
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) {
        cancelled = true;
      } else {
        failure = error.what();
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // Cancelled, the claim is still let go, so that another process can take the chat at once.
    if (cancelled) co_await asio::this_coro::reset_cancellation_state();
    if (claim) {
      chat_runs_.at(chat).claim.reset();
      try {
        co_await claims.release(*claim);
      } catch (const std::exception& error) {
        // A claim whose store cannot be reached is lost with the connection that held it.
        spdlog::warn("Could not let go of the claim on chat {}: {}", chat, error.what());
      }
    }
    if (cancelled) throw Cancelled{};
    if (failure) {
      spdlog::error("Chat {}: the shared inbox failed: {}; trying again in {} ms", chat, *failure,
                    backoff.peek().count());
      asio::steady_timer pause(executor_, backoff.next());
      co_await translate_cancellation(pause.async_wait(asio::use_awaitable));
      continue;
    }
    if (!finished) co_return;
    // Another process may have stored an update of this chat while the claim was held here: it
    // found the chat claimed and left it to this one.
    if (chat_runs_.at(chat).again) continue;
    std::vector<InboxEntry> left = co_await inbox_.pending_in_chat(chat);
    if (left.empty()) co_return;
  }
}

asio::awaitable<bool> Runner::run_claimed_chat(const ChatClaim& claim) {
  ChatClaims& claims = *config_.claims;
  for (;;) {
    if (stop_requested_) co_return false;
    const std::vector<InboxEntry> entries = co_await inbox_.pending_in_chat(claim.chat);
    if (entries.empty()) co_return true;
    for (const auto& entry : entries) {
      if (stop_requested_) co_return false;
      // Frozen or cut off past the lease, this process may have lost the chat to another one,
      // which runs these updates now: none more of them runs here.
      if (!claims.holds(claim)) {
        spdlog::error("Lost the claim on chat {}: another process may be running its updates; "
                      "stopping its work here",
                      claim.chat);
        co_return false;
      }
      std::optional<InboxOutcome> skipped;
      std::optional<Job> job = job_from(entry, false, skipped);
      std::optional<InboxOutcome> outcome = std::move(skipped);
      if (job) outcome = co_await attempt(*job);
      // None: stopping, or the claim was lost midway; it stays pending for whoever holds the
      // chat next.
      if (!outcome) {
        if (!stop_requested_ && !claims.holds(claim)) {
          spdlog::error("Lost the claim on chat {} while update {} ran: another process runs it "
                        "again; stopping the chat's work here",
                        claim.chat, entry.update_id);
        }
        co_return false;
      }
      // Each outcome is in before the next update runs: a holder that loses the chat from here
      // on leaves the new one nothing to run twice.
      if (!co_await record_now(claim, std::move(*outcome))) co_return false;
    }
  }
}

asio::awaitable<bool> Runner::record_now(const ChatClaim& claim, InboxOutcome outcome) {
  Backoff backoff = storage_backoff();
  for (;;) {
    std::optional<std::string> failure;
    try {
      std::vector<InboxOutcome> outcomes{outcome};
      co_await inbox_.finish_held(claim, std::move(outcomes));
      co_return true;
    } catch (const ClaimLost& error) {
      spdlog::error("Lost the claim on chat {} before the outcome of update {} was recorded ({}): "
                    "the process that holds the chat now runs it again",
                    claim.chat, outcome.update_id, error.what());
      co_return false;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    if (!config_.claims->holds(claim)) {
      spdlog::error("Lost the claim on chat {} while the outcome of update {} could not be "
                    "recorded ({}): the process that holds the chat now runs it again",
                    claim.chat, outcome.update_id, *failure);
      co_return false;
    }
    spdlog::error("Could not record the outcome of update {} in the inbox: {}; trying again in "
                  "{} ms",
                  outcome.update_id, *failure, backoff.peek().count());
    asio::steady_timer pause(executor_, backoff.next());
    co_await translate_cancellation(pause.async_wait(asio::use_awaitable));
  }
}

void Runner::stop_lapsed_chats() {
  for (auto& [chat, run] : chat_runs_) {
    if (!run.claim || run.lost || config_.claims->holds(*run.claim)) continue;
    const auto task = tasks_.find(run.task_id);
    if (task == tasks_.end()) continue;
    spdlog::error("Lost the claim on chat {}: another process may be running its updates; "
                  "stopping its work here",
                  chat);
    run.lost = true;
    task->second->emit(asio::cancellation_type::terminal);
  }
}

void Runner::on_chat_run_end(std::uint64_t task_id, std::int64_t chat, std::exception_ptr error) {
  if (auto found = tasks_.find(task_id); found != tasks_.end()) {
    detail::retire(executor_, std::move(found->second));
    tasks_.erase(found);
  }
  --chat_runs_active_;
  auto run = chat_runs_.find(chat);
  const bool lost = run != chat_runs_.end() && run->second.lost;
  if (error && !cancelling_tasks_ && !lost) {
    spdlog::warn("The run of chat {} was cancelled; its updates stay pending", chat);
  }
  if (run != chat_runs_.end() && run->second.again && !stop_requested_ && !error) {
    // Woken after its last look at the inbox.
    chats_waiting_.push_back(chat);
  } else if (run != chat_runs_.end()) {
    chat_runs_.erase(run);
  }
  start_ready_chats();
  wake_.cancel();
}

asio::awaitable<void> Runner::sweep() {
  std::vector<std::int64_t> chats = co_await inbox_.pending_chats();
  for (const std::int64_t chat : chats) wake_chat(chat);
  const auto cutoff = std::chrono::system_clock::now() - config_.orphan_age;
  std::vector<InboxEntry> orphans = co_await inbox_.pending_without_chat(cutoff);
  std::size_t resumed = 0;
  for (const auto& entry : orphans) {
    auto job = job_from(entry, true);
    if (!job) continue;
    ++resumed;
    schedule(std::nullopt, std::move(*job));
  }
  if (resumed > 0) {
    spdlog::info("Running {} update(s) of no chat that a stopped process left pending", resumed);
  }
}

void Runner::cancel_tasks() {
  cancelling_tasks_ = true;
  std::vector<asio::cancellation_signal*> signals;
  signals.reserve(tasks_.size());
  for (const auto& [task_id, signal] : tasks_) signals.push_back(signal.get());
  for (auto* signal : signals) signal->emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> Runner::run() {
  bool cancelled_from_outside = false;
  try {
    co_await translate_cancellation(serve());
  } catch (const Cancelled&) {
    cancelled_from_outside = true;
  }
  if (cancelled_from_outside) {
    // Whoever cancelled run() will not wait for the handlers: cancel them too, but still wait
    // until they are gone, since they use this object.
    co_await asio::this_coro::reset_cancellation_state();
    cancel_tasks();
    const auto idle = [this] { return tasks_.empty(); };
    co_await wait_until(Clock::time_point::max(), idle);
    throw Cancelled{};
  }
  co_await drain();
  // The last outcomes; what cannot be recorded now runs again at the next start.
  if (!co_await flush()) {
    spdlog::error("Could not record the outcome of {} update(s); they run again at the next start",
                  outcomes_.size());
  }
}

void Runner::stop() {
  stop_requested_ = true;
  wake_.cancel();
}

asio::awaitable<void> Runner::serve() {
  auto next_prune = Clock::now();
  auto next_sweep =
      config_.claims ? Clock::now() + config_.sweep_interval : Clock::time_point::max();
  auto next_claim_check = config_.claims ? Clock::now() : Clock::time_point::max();
  Backoff backoff = storage_backoff();
  std::optional<Clock::time_point> retry_at;
  while (!stop_requested_) {
    const auto now = Clock::now();
    if (now >= next_prune) {
      co_await prune();
      next_prune = now + config_.prune_interval;
    }
    if (now >= next_sweep) {
      std::optional<std::string> failure;
      try {
        co_await sweep();
      } catch (const std::exception& error) {
        failure = error.what();
      }
      if (failure) spdlog::warn("Could not look for updates nobody runs: {}", *failure);
      next_sweep = Clock::now() + config_.sweep_interval;
    }
    if (config_.claims) {
      if (now >= next_claim_check) {
        stop_lapsed_chats();
        next_claim_check = Clock::now() + config_.claim_check_interval;
      }
    }
    if (outcomes_.empty()) retry_at.reset();
    if (!outcomes_.empty() && (!retry_at || Clock::now() >= *retry_at)) {
      if (co_await flush()) {
        retry_at.reset();
        backoff.reset();
      } else {
        retry_at = Clock::now() + backoff.next();
      }
    }
    const auto deadline = std::min(
        {next_prune, next_sweep, next_claim_check, retry_at.value_or(Clock::time_point::max())});
    const auto woken = [this, &retry_at] {
      return stop_requested_ || (!outcomes_.empty() && !retry_at);
    };
    co_await wait_until(deadline, woken);
  }
}

asio::awaitable<bool> Runner::flush() {
  if (outcomes_.empty()) co_return true;
  std::vector<InboxOutcome> batch = std::move(outcomes_);
  outcomes_.clear();
  std::optional<std::string> failure;
  try {
    co_await inbox_.finish(batch);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure) co_return true;
  spdlog::error("Could not record the outcome of {} update(s) in the inbox: {}", batch.size(),
                *failure);
  batch.insert(batch.end(), std::make_move_iterator(outcomes_.begin()),
               std::make_move_iterator(outcomes_.end()));
  outcomes_ = std::move(batch);
  co_return false;
}

asio::awaitable<void> Runner::prune() {
  std::optional<std::string> failure;
  try {
    const auto cutoff = std::chrono::system_clock::now() - config_.keep_done;
    const std::size_t removed = co_await inbox_.prune(cutoff);
    if (removed > 0) spdlog::debug("Pruned {} handled update(s) from the inbox", removed);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) spdlog::warn("Could not prune the inbox: {}", *failure);
}

asio::awaitable<void> Runner::drain() {
  const auto idle = [this] { return tasks_.empty(); };
  co_await wait_until(Clock::now() + config_.shutdown_grace, idle);
  if (idle()) co_return;
  spdlog::warn("{} handler(s) still running after {} ms; cancelling them", tasks_.size(),
               config_.shutdown_grace.count());
  cancel_tasks();
  co_await wait_until(Clock::time_point::max(), idle);
}

asio::awaitable<void> Runner::wait_until(Clock::time_point deadline,
                                         const std::function<bool()>& done) {
  while (!done() && Clock::now() < deadline) {
    wake_.expires_at(deadline);
    boost::system::error_code woken;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

}  // namespace framework::pipeline
