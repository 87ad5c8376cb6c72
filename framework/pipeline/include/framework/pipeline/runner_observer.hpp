#pragma once

// What the runner tells whoever watches it (the bot's metrics, say). Called on the runner's
// executor, on the path of every update: an observer must be quick and must not throw.

#include <chrono>
#include <string_view>

namespace framework::pipeline {

// What became of one run of an update's handler.
enum class HandlerOutcome {
  handled,
  failed,          // the update's own fault: recorded as failed, not run again
  storage_failed,  // the bot's storage failed: run again later
  cancelled,       // stopped midway: stays pending for the next start
};

std::string_view to_string(HandlerOutcome outcome);

class RunnerObserver {
public:
  virtual ~RunnerObserver() = default;
  // A new update was stored in the inbox (one delivered again is not counted twice). `kind` is
  // update_kind()'s, or "unreadable" for one that cannot be read as an update.
  virtual void received(std::string_view kind) = 0;
  // One run of an update's handler ended, after `took`.
  virtual void handled(std::string_view kind, HandlerOutcome outcome,
                       std::chrono::steady_clock::duration took) = 0;
};

}  // namespace framework::pipeline
