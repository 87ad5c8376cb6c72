/*
 * Table-driven checks of two bookkeeping classes that decide which updates count as confirmed and
 * which chat may run next. Each case builds a fresh object, replays its steps in order and
 * compares the visible result after each one, so a row depends on the rows above it in the same
 * case. The tracker cases compare the offset, and for takes also whether the id was accepted. The
 * queue cases drain all the work that is ready and compare it with the expected starts. No
 * io_context or network is involved.
 */
#include "framework/transport/offset_tracker.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/transport/chat_queues.hpp"

namespace {

using framework::transport::ChatQueues;
using framework::transport::OffsetTracker;

// take(id) receives an update, done(id) finishes it; after each step the offset must be `offset`.
struct Step {
  // Unscoped on purpose of use: the tables write Step::take and Step::done directly.
  enum Kind { take, done } kind;
  std::int64_t update_id;
  // nullopt means nothing can be confirmed yet, because the lowest id taken is still unfinished.
  // Otherwise it is one past the last id of the finished run, so finishing 10 while 11 is in
  // flight gives 11.
  std::optional<std::int64_t> offset;
  bool taken = true;  // for take: whether the tracker accepts it as new
};

struct TrackerCase {
  const char* name;
  std::vector<Step> steps;
};

// Test names come from `name`; this keeps gtest from dumping the bytes.
void PrintTo(const TrackerCase& param, std::ostream* out) { *out << param.name; }

// The offset is cumulative, so it may pass an id only when each smaller id taken is finished too.
// In the second case 12 and 11 finish while 10 runs and the offset stays empty; finishing 10 then
// jumps it to 13. Ids that were not taken do not block: with 100 and 105 taken and both done, the
// offset is 106.
const TrackerCase kTrackerCases[] = {
    {"in_order",
     {{Step::take, 10, std::nullopt},
      {Step::take, 11, std::nullopt},
      {Step::done, 10, 11},
      {Step::done, 11, 12}}},
    {"later_update_done_first_holds_the_offset",
     {{Step::take, 10, std::nullopt},
      {Step::take, 11, std::nullopt},
      {Step::take, 12, std::nullopt},
      {Step::done, 12, std::nullopt},
      {Step::done, 11, std::nullopt},
      {Step::done, 10, 13}}},
    {"watermark_stops_at_the_first_unfinished",
     {{Step::take, 1, std::nullopt},
      {Step::take, 2, std::nullopt},
      {Step::take, 3, std::nullopt},
      {Step::done, 1, 2},
      {Step::done, 3, 2},
      {Step::done, 2, 4}}},
    {"redelivered_updates_are_refused",
     {{Step::take, 5, std::nullopt},
      {Step::take, 6, std::nullopt},
      {Step::done, 5, 6},
      {Step::take, 6, 6, false},  // still in flight, Telegram sent it again
      {Step::take, 5, 6, false},  // already handled
      {Step::take, 7, 6},
      {Step::done, 6, 7},
      {Step::done, 7, 8}}},
    {"gaps_between_ids",
     {{Step::take, 100, std::nullopt},
      {Step::take, 105, std::nullopt},
      {Step::done, 105, std::nullopt},
      {Step::done, 100, 106}}},
    {"parse_failure_counts_as_handled",
     // A refused update is taken and done at once, in the middle of others.
     {{Step::take, 20, std::nullopt},
      {Step::take, 21, std::nullopt},
      {Step::done, 21, std::nullopt},
      {Step::take, 22, std::nullopt},
      {Step::done, 20, 22},
      {Step::done, 22, 23}}},
    {"finishing_twice_or_unknown_changes_nothing",
     {{Step::take, 1, std::nullopt},
      {Step::done, 1, 2},
      {Step::done, 1, 2},
      {Step::done, 99, 2},
      {Step::take, 2, 2},
      {Step::done, 2, 3}}},
};

class OffsetTrackerTest : public ::testing::TestWithParam<TrackerCase> {};

// The offset is checked after takes as well as completions, so a refused duplicate must also leave
// it unchanged.
TEST_P(OffsetTrackerTest, ConfirmsOnlyWhatWasHandled) {
  OffsetTracker tracker;
  // EXPECT lets the remaining steps run after a mismatch. The first step reported is the one to
  // look at, since later ones may fail only as a consequence.
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    const Step& step = GetParam().steps[index];
    if (step.kind == Step::take) {
      EXPECT_EQ(tracker.take(step.update_id), step.taken) << "step " << index;
    } else {
      tracker.complete(step.update_id);
    }
    EXPECT_EQ(tracker.next_offset(), step.offset) << "step " << index;
  }
}

// gtest accepts only letters, digits and underscores in these names, and they must be unique
// within the suite, so a new case needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Bookkeeping, OffsetTrackerTest, ::testing::ValuesIn(kTrackerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// push(chat, item) queues work; done(chat) finishes the chat's running item. After each step
// everything next() hands out is collected as "chat:item", until it hands out nothing.
struct QueueStep {
  enum Kind { push, done } kind;
  std::int64_t chat;
  // Left at 0 in done rows, where the loop does not read it: done() takes only the chat.
  int item = 0;
  // An empty list is an expectation too: the step must start nothing.
  std::vector<std::string> started;
};

struct QueueCase {
  const char* name;
  // Upper limit on chats running at once, passed to the queue's constructor. It does not limit how
  // many items wait.
  std::size_t max_active;
  std::vector<QueueStep> steps;
};

void PrintTo(const QueueCase& param, std::ostream* out) { *out << param.name; }

// With a bound of 2, chats 1 and 2 start and chats 3 and 4 wait; done(2) then starts 3:3 and
// done(1) starts 4:4. In the last case the second done(7) finds nothing running and must not
// disturb the later push.
const QueueCase kQueueCases[] = {
    {"one_chat_runs_one_at_a_time_in_order",
     4,
     {{QueueStep::push, 1, 1, {"1:1"}},
      {QueueStep::push, 1, 2, {}},
      {QueueStep::push, 1, 3, {}},
      {QueueStep::done, 1, 0, {"1:2"}},
      {QueueStep::done, 1, 0, {"1:3"}},
      {QueueStep::done, 1, 0, {}}}},
    {"different_chats_run_side_by_side",
     4,
     {{QueueStep::push, 1, 1, {"1:1"}},
      {QueueStep::push, 2, 2, {"2:2"}},
      {QueueStep::push, 1, 3, {}},
      {QueueStep::push, 3, 4, {"3:4"}},
      {QueueStep::done, 2, 0, {}},
      {QueueStep::done, 1, 0, {"1:3"}}}},
    {"bound_full_chats_wait_in_arrival_order",
     2,
     {{QueueStep::push, 1, 1, {"1:1"}},
      {QueueStep::push, 2, 2, {"2:2"}},
      {QueueStep::push, 3, 3, {}},
      {QueueStep::push, 4, 4, {}},
      {QueueStep::done, 2, 0, {"3:3"}},
      {QueueStep::done, 1, 0, {"4:4"}},
      {QueueStep::done, 3, 0, {}}}},
    {"busy_chat_does_not_overtake_earlier_waiters",
     1,
     {{QueueStep::push, 1, 1, {"1:1"}},
      {QueueStep::push, 2, 2, {}},
      {QueueStep::push, 1, 3, {}},
      {QueueStep::done, 1, 0, {"2:2"}},  // chat 2 waited since before chat 1's second item
      {QueueStep::done, 2, 0, {"1:3"}}}},
    {"a_freed_chat_is_forgotten_and_can_come_back",
     1,
     {{QueueStep::push, 7, 1, {"7:1"}},
      {QueueStep::done, 7, 0, {}},
      {QueueStep::done, 7, 0, {}},
      {QueueStep::push, 7, 2, {"7:2"}}}},
};

class ChatQueuesTest : public ::testing::TestWithParam<QueueCase> {};

TEST_P(ChatQueuesTest, HandsOutWorkInOrder) {
  ChatQueues<int> queues(GetParam().max_active);
  for (std::size_t index = 0; index < GetParam().steps.size(); ++index) {
    const QueueStep& step = GetParam().steps[index];
    if (step.kind == QueueStep::push) {
      queues.push(step.chat, step.item);
    } else {
      queues.done(step.chat);
    }
    std::vector<std::string> started;
    // Draining until next() is empty matters: stopping after one job would leave a second ready
    // job to appear under the following step.
    while (auto job = queues.next()) {
      started.push_back(std::to_string(job->chat) + ":" + std::to_string(job->item));
    }
    EXPECT_EQ(started, step.started) << "step " << index;
    // Checked after the drain, when everything this step can start has been counted as active.
    EXPECT_LE(queues.active(), GetParam().max_active);
  }
}

INSTANTIATE_TEST_SUITE_P(Bookkeeping, ChatQueuesTest, ::testing::ValuesIn(kQueueCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
