#pragma once

// The least CPU this machine needs for the work of one top-up, with no bot logic: its Bot API
// calls as keep-alive HTTP/1.1 round trips on loopback with their JSON built and parsed, its
// updates parsed, and its database commits. A bot's CPU per top-up divided by this says how far
// the bot is from what the machine allows.

#include <chrono>
#include <filesystem>

namespace floor_bench {

// What one top-up is made of, as stars-loadgen counts it.
struct TopUpWork {
  double calls = 8.5;    // Bot API round trips (getUpdates shared among a batch)
  double updates = 6.5;  // updates parsed
  double commits = 3;    // write transactions, grouped as the bot's SQLite worker groups them
};

// CPU of the measuring thread, in microseconds, for one of each.
struct Floor {
  double call_us = 0;    // a round trip: request JSON built and sent, answer read and parsed
  double update_us = 0;  // an update's JSON parsed
  double commit_us = 0;  // a write transaction of an update's writes (WAL, synchronous=NORMAL)

  [[nodiscard]] double top_up_ms(const TopUpWork& work = {}) const {
    return (work.calls * call_us + work.updates * update_us + work.commits * commit_us) / 1000;
  }
};

// Measures each part for about `each` of CPU; the database file is made in `scratch`.
Floor measure_floor(const std::filesystem::path& scratch, std::chrono::milliseconds each);

}  // namespace floor_bench
