#pragma once

// Runs the users' scripts concurrently against the emulator. One thread watches every chat
// (one emulator wait, re-checked on each change of its state) and takes the users' actions;
// payments, which block until the bot answers the pre-checkout query, run on worker threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"
#include "user_script.hpp"

namespace loadgen {

struct LoadOptions {
  int users = 50;
  int top_ups_per_user = 5;
  std::int64_t first_user_id = 700'001;
  // How long one answer of the bot may take before the user gives up.
  std::chrono::milliseconds answer_timeout{10'000};
};

struct UserOutcome {
  std::int64_t user_id = 0;
  int completed_top_ups = 0;
  std::int64_t paid_total = 0;  // the amounts of the payments that went through
  std::string failure;          // empty when every top-up completed
};

struct LoadResult {
  std::vector<UserOutcome> users;
  std::chrono::steady_clock::duration wall_time{};
  // Milliseconds, one sample per answer.
  std::vector<double> answer_latencies;        // a press or a typed text to the bot's answer
  std::vector<double> notice_latencies;        // a completed payment to the bot's notice
  std::vector<double> pre_checkout_latencies;  // as the emulator measured them
  // One look at every chat with an answer due: an answer is seen at most about this late.
  double mean_look_milliseconds = 0;
};

// Adds the users to the emulator and drives them to the end. `bot_running` is asked now and
// then, so that a bot that died fails the remaining users at once instead of by timeouts.
LoadResult drive_users(emulator::Emulator& emulator, const ScreenLabels& labels,
                       const LoadOptions& options, const std::function<bool()>& bot_running);

}  // namespace loadgen
