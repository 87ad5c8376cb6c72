#include "held_chats.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <variant>

namespace loadgen {

namespace {

using Clock = std::chrono::steady_clock;

// With nothing changing in the emulator, the chats are still looked at this often, so that a
// bot that exited is noticed.
constexpr std::chrono::milliseconds kRecheckInterval{50};
// Answers to held chats may take several holds: a bot handles only so many chats at once.
constexpr int kHoldsAllowed = 8;

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A user whose answer is due.
struct Waiting {
  UserScript* script = nullptr;
  Clock::time_point acted_at;
  std::optional<double> waited_milliseconds;
};

// Takes the user's next action, a text or a press; false (and the script failed) when the
// emulator refused it.
bool act(emulator::Emulator& emulator, UserScript& script) {
  const Action action = script.next_action();
  try {
    if (const auto* text = std::get_if<SendText>(&action)) {
      script.acted(emulator.send_text(script.user_id(), text->text));
    } else {
      const auto& press = std::get<PressButton>(action);
      emulator.press_button(script.user_id(), press.message_id, press.callback_data);
      script.acted();
    }
  } catch (const std::exception& error) {
    script.fail(std::string("could not act: ") + error.what());
    return false;
  }
  return true;
}

Waiting acted_now(emulator::Emulator& emulator, UserScript& script) {
  act(emulator, script);
  return Waiting{&script, Clock::now(), std::nullopt};
}

// Looks at the chats of the users still waiting, in order, until every one is answered or
// failed, the deadline passes or the bot exits; those still waiting then fail.
void await_answers(emulator::Emulator& emulator, std::vector<Waiting>& waiting,
                   Clock::time_point deadline, const std::function<bool()>& bot_running) {
  const auto look = [&] {
    bool all_ended = true;
    for (Waiting& user : waiting) {
      UserScript& script = *user.script;
      if (!script.waiting()) continue;
      const Watch watch = script.watch();
      const auto shown = watch.newest_bot_message
                             ? emulator.last_bot_message(script.user_id())
                             : emulator.message(script.user_id(), watch.message_id);
      const Progress progress = script.observe(shown);
      if (progress == Progress::answered) {
        user.waited_milliseconds = milliseconds_between(user.acted_at, Clock::now());
      }
      all_ended = all_ended && progress != Progress::waiting;
    }
    return all_ended;
  };
  std::string why = "the bot exited";
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      why = "no answer in time";
      break;
    }
    if (!bot_running()) break;
    const auto slice = std::min<Clock::duration>(kRecheckInterval, deadline - now);
    if (emulator.wait_for(look, std::chrono::ceil<std::chrono::milliseconds>(slice))) return;
  }
  for (Waiting& user : waiting) {
    if (!user.script->waiting()) continue;
    user.script->fail(
        why + " (waited " +
        std::to_string(static_cast<long long>(milliseconds_between(user.acted_at, Clock::now()))) +
        " ms)");
  }
}

// "3 of 150 users failed at STAGE; the first, user N: WHY", or nothing when none failed.
std::optional<std::string> failures(const std::vector<UserScript>& scripts,
                                    std::string_view stage) {
  const auto failed = std::ranges::count_if(scripts, [](const auto& s) { return s.failed(); });
  if (failed == 0) return std::nullopt;
  const auto first = std::ranges::find_if(scripts, [](const auto& s) { return s.failed(); });
  return std::to_string(failed) + " of " + std::to_string(scripts.size()) + " users failed " +
         std::string(stage) + "; the first, user " + std::to_string(first->user_id()) + ": " +
         first->failure();
}

}  // namespace

HeldChatsResult run_held_chats(emulator::Emulator& emulator, const ScreenLabels& labels,
                               const HeldChatsOptions& options,
                               const std::function<bool()>& bot_running) {
  HeldChatsResult result;
  const auto count = static_cast<std::size_t>(std::max(options.held_chats, 0));
  std::vector<UserScript> held;
  held.reserve(count);
  std::vector<std::int64_t> held_ids;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t id = options.first_user_id + static_cast<std::int64_t>(i);
    emulator.add_user({.id = id,
                       .first_name = "Held" + std::to_string(i + 1),
                       .username = "held_user_" + std::to_string(i + 1),
                       .language_code = "ru"});
    held.emplace_back(id, 1, labels);
    held_ids.push_back(id);
  }
  const std::int64_t outside_id = options.first_user_id + static_cast<std::int64_t>(count);
  emulator.add_user({.id = outside_id,
                     .first_name = "Outside",
                     .username = "outside_user",
                     .language_code = "ru"});
  UserScript outside(outside_id, 1, labels);

  // While nothing is held yet, every held user goes to the payment methods: /start, then the
  // top-up button.
  std::vector<Waiting> waiting;
  for (const std::string_view stage : {"to get the start screen", "to get the payment methods"}) {
    waiting.clear();
    for (UserScript& script : held) waiting.push_back(acted_now(emulator, script));
    await_answers(emulator, waiting, Clock::now() + options.answer_timeout, bot_running);
    if (auto failure = failures(held, stage)) {
      result.failure = std::move(*failure);
      return result;
    }
  }

  // Their chats are held, and each presses the Stars button, which opens the module's menu:
  // one edit of the screen, so one held call.
  emulator.hold_chats(held_ids, options.hold);
  const Clock::time_point pressed_at = Clock::now();
  waiting.clear();
  // The user outside goes first, so that each look sees their answer as early as it can.
  waiting.push_back(Waiting{&outside});
  for (UserScript& script : held) waiting.push_back(acted_now(emulator, script));

  // Once the bot is inside a held call, the user outside writes.
  if (!emulator.wait_for([&] { return emulator.held_calls() > 0; }, options.answer_timeout)) {
    result.failure = "the bot made no call to a held chat within " +
                     std::to_string(options.answer_timeout.count()) + " ms of the presses";
    return result;
  }
  waiting.front() = acted_now(emulator, outside);
  await_answers(emulator, waiting,
                pressed_at + options.answer_timeout + kHoldsAllowed * options.hold, bot_running);

  result.outside_wait_milliseconds = waiting.front().waited_milliseconds;
  for (auto it = std::next(waiting.begin()); it != waiting.end(); ++it) {
    if (it->waited_milliseconds) result.held_wait_milliseconds.push_back(*it->waited_milliseconds);
  }
  if (outside.failed()) {
    result.failure = "the user outside the held chats: " + outside.failure();
  } else if (auto failure = failures(held, "to get the menu")) {
    result.failure = std::move(*failure);
  }
  return result;
}

}  // namespace loadgen
