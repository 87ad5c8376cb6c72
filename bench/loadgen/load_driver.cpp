#include "load_driver.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;

// With nothing changing in the emulator, the watcher still looks this often at the finished
// payments and whether the bot still runs.
constexpr std::chrono::milliseconds kRecheckInterval{50};

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

struct FinishedPayment {
  std::size_t slot = 0;
  std::optional<emulator::PaymentResult> result;
  std::string error;  // why pay_invoice threw
  Clock::time_point finished_at;
};

// Threads that call Emulator::pay_invoice, which blocks until the bot answers the pre-checkout
// query or the emulator gives up on it.
class PaymentWorkers {
public:
  PaymentWorkers(emulator::Emulator& emulator, std::size_t count) : emulator_(emulator) {
    for (std::size_t i = 0; i < count; ++i) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  ~PaymentWorkers() {
    for (auto& worker : workers_) worker.request_stop();
    queued_changed_.notify_all();
  }
  PaymentWorkers(const PaymentWorkers&) = delete;
  PaymentWorkers& operator=(const PaymentWorkers&) = delete;

  void pay(std::size_t slot, std::int64_t user_id, std::int64_t message_id) {
    {
      std::lock_guard lock(mutex_);
      queued_.push_back(Queued{slot, user_id, message_id});
    }
    queued_changed_.notify_one();
  }

  std::vector<FinishedPayment> take_finished() {
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
  }

private:
  struct Queued {
    std::size_t slot;
    std::int64_t user_id;
    std::int64_t message_id;
  };

  void work(const std::stop_token& stop) {
    for (;;) {
      Queued next{};
      {
        std::unique_lock lock(mutex_);
        if (!queued_changed_.wait(lock, stop, [&] { return !queued_.empty(); })) return;
        next = queued_.front();
        queued_.pop_front();
      }
      FinishedPayment finished{.slot = next.slot};
      try {
        finished.result = emulator_.pay_invoice(next.user_id, next.message_id);
      } catch (const std::exception& error) {
        finished.error = error.what();
      }
      finished.finished_at = Clock::now();
      std::lock_guard lock(mutex_);
      finished_.push_back(std::move(finished));
    }
  }

  emulator::Emulator& emulator_;
  std::mutex mutex_;
  std::condition_variable_any queued_changed_;
  std::deque<Queued> queued_;
  std::vector<FinishedPayment> finished_;
  // Last, so that the threads stop and are joined before the queues go.
  std::vector<std::jthread> workers_;
};

struct Slot {
  UserScript script;
  bool paying = false;
  Clock::time_point acted_at;
  Clock::time_point deadline;
  std::string awaited;  // what the user did, for the timeout's text
};

std::string describe(const Action& action) {
  return std::visit(
      [](const auto& step) -> std::string {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, SendText>) {
          return "the text '" + step.text + "'";
        } else if constexpr (std::is_same_v<Step, PressButton>) {
          return "the button '" + step.callback_data + "' of message " +
                 std::to_string(step.message_id);
        } else {
          return "paying message " + std::to_string(step.message_id);
        }
      },
      action);
}

class Watcher {
public:
  Watcher(emulator::Emulator& emulator, const LoadOptions& options, std::vector<Slot>& slots,
          PaymentWorkers& payments, LoadResult& result)
      : emulator_(emulator), options_(options), slots_(slots), payments_(payments),
        result_(result) {}

  // Takes the action of every user that is free to act.
  void act_all() {
    for (std::size_t index = 0; index < slots_.size(); ++index) {
      Slot& slot = slots_[index];
      if (slot.paying || slot.script.waiting() || slot.script.finished() || slot.script.failed()) {
        continue;
      }
      act(index, slot);
    }
  }

  [[nodiscard]] bool all_ended() const {
    return std::ranges::all_of(slots_, [](const Slot& slot) {
      return !slot.paying && (slot.script.finished() || slot.script.failed());
    });
  }

  // Takes in the finished payments and looks at every chat with an answer due. True when a
  // user is free to act again (or has ended).
  bool look() {
    const Clock::time_point began = Clock::now();
    bool someone_free = false;
    for (auto& finished : payments_.take_finished()) {
      Slot& slot = slots_[finished.slot];
      slot.paying = false;
      if (!finished.result) {
        slot.script.fail("paying failed: " + finished.error);
      } else {
        if (finished.result->answered) {
          result_.pre_checkout_latencies.push_back(
              static_cast<double>(finished.result->answer_latency.count()));
        }
        slot.script.paid(*finished.result);
        expect_answer(slot, finished.finished_at, "the successful payment");
      }
      someone_free = someone_free || !slot.script.waiting();
    }
    bool looked = false;
    for (Slot& slot : slots_) {
      if (!slot.script.waiting()) continue;
      looked = true;
      if (observe(slot)) someone_free = true;
    }
    if (looked) {
      ++looks_;
      look_milliseconds_ += milliseconds_between(began, Clock::now());
    }
    return someone_free;
  }

  // Fails the users whose answer is overdue.
  void expire(Clock::time_point now) {
    for (Slot& slot : slots_) {
      if (slot.script.waiting() && now >= slot.deadline) {
        slot.script.fail("no answer within " + std::to_string(options_.answer_timeout.count()) +
                         " ms to " + slot.awaited);
      }
    }
  }

  [[nodiscard]] Clock::time_point nearest_deadline(Clock::time_point otherwise) const {
    Clock::time_point nearest = otherwise;
    for (const Slot& slot : slots_) {
      if (slot.script.waiting()) nearest = std::min(nearest, slot.deadline);
    }
    return nearest;
  }

  [[nodiscard]] double mean_look_milliseconds() const {
    return looks_ == 0 ? 0 : look_milliseconds_ / static_cast<double>(looks_);
  }

  void fail_remaining(const std::string& why) {
    for (Slot& slot : slots_) {
      if (!slot.script.finished() && !slot.script.failed()) slot.script.fail(why);
      slot.paying = false;
    }
  }

private:
  void act(std::size_t index, Slot& slot) {
    const Action action = slot.script.next_action();
    const std::int64_t user = slot.script.user_id();
    const Clock::time_point now = Clock::now();
    try {
      if (const auto* text = std::get_if<SendText>(&action)) {
        const std::int64_t sent = emulator_.send_text(user, text->text);
        slot.script.acted(sent);
      } else if (const auto* press = std::get_if<PressButton>(&action)) {
        emulator_.press_button(user, press->message_id, press->callback_data);
        slot.script.acted();
      } else {
        const auto& pay = std::get<PayInvoice>(action);
        slot.paying = true;
        payments_.pay(index, user, pay.message_id);
        return;
      }
    } catch (const std::exception& error) {
      slot.script.fail(describe(action) + " could not be sent: " + error.what());
      return;
    }
    expect_answer(slot, now, describe(action));
  }

  void expect_answer(Slot& slot, Clock::time_point acted_at, std::string awaited) {
    slot.acted_at = acted_at;
    slot.deadline = acted_at + options_.answer_timeout;
    slot.awaited = std::move(awaited);
  }

  // True when the user's wait ended.
  bool observe(Slot& slot) {
    const Watch watch = slot.script.watch();
    const std::int64_t chat = slot.script.user_id();
    const std::optional<emulator::Message> shown = watch.newest_bot_message
                                                       ? emulator_.last_bot_message(chat)
                                                       : emulator_.message(chat, watch.message_id);
    const AnswerKind kind = slot.script.answer_kind();
    const Progress progress = slot.script.observe(shown);
    if (progress == Progress::waiting) return false;
    if (progress == Progress::answered) {
      const double latency = milliseconds_between(slot.acted_at, Clock::now());
      auto& samples =
          kind == AnswerKind::payment_notice ? result_.notice_latencies : result_.answer_latencies;
      samples.push_back(latency);
    }
    return true;
  }

  emulator::Emulator& emulator_;
  const LoadOptions& options_;
  std::vector<Slot>& slots_;
  PaymentWorkers& payments_;
  LoadResult& result_;
  std::int64_t looks_ = 0;
  double look_milliseconds_ = 0;
};

}  // namespace

LoadResult drive_users(emulator::Emulator& emulator, const ScreenLabels& labels,
                       const LoadOptions& options, const std::function<bool()>& bot_running) {
  std::vector<Slot> slots;
  slots.reserve(static_cast<std::size_t>(options.users));
  for (int i = 0; i < options.users; ++i) {
    const std::int64_t id = options.first_user_id + i;
    emulator.add_user({.id = id,
                       .first_name = "Load" + std::to_string(i + 1),
                       .username = "load_user_" + std::to_string(i + 1),
                       .language_code = "ru"});
    slots.push_back(Slot{.script = UserScript(id, options.top_ups_per_user, labels)});
  }

  LoadResult result;
  const Clock::time_point started = Clock::now();
  {
    // Every user may be paying at once; a worker each keeps payments from queueing here.
    PaymentWorkers payments(emulator, std::max<std::size_t>(slots.size(), 1));
    Watcher watcher(emulator, options, slots, payments, result);
    for (;;) {
      watcher.act_all();
      if (watcher.all_ended()) break;
      if (!bot_running()) {
        watcher.fail_remaining("the bot exited during the load");
        break;
      }
      const Clock::time_point now = Clock::now();
      const auto wake_at = watcher.nearest_deadline(now + kRecheckInterval);
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
          std::max(wake_at - now, Clock::duration::zero()));
      emulator.wait_for([&] { return watcher.look(); }, wait);
      watcher.expire(Clock::now());
    }
    result.mean_look_milliseconds = watcher.mean_look_milliseconds();
  }
  result.wall_time = Clock::now() - started;

  for (const Slot& slot : slots) {
    result.users.push_back(UserOutcome{.user_id = slot.script.user_id(),
                                       .completed_top_ups = slot.script.completed_top_ups(),
                                       .paid_total = slot.script.paid_total(),
                                       .failure = slot.script.failure()});
  }
  return result;
}

}  // namespace loadgen
