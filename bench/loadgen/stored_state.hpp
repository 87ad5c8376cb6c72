#pragma once

// The state a bot that has served many users leaves in its database, written before the bot
// starts: each user stored with a balance, a few credited Stars payments whose notices were
// sent, a conversation left half-way (a state and its data), and handled updates in the inbox,
// recent enough that the bot does not prune them. It is written through the host's own
// database, so the rows are the ones the bot itself writes. What it shows is whether the cost of
// an update grows with what the database already holds.

#include <chrono>
#include <cstdint>
#include <string>

namespace loadgen {

struct StoredStateOptions {
  int users = 0;
  // Far from the load's users (from 700'001) and the held chats' (from 800'001).
  std::int64_t first_user_id = 2'000'001;
  int payments_per_user = 3;
  int inbox_entries_per_user = 5;
  std::int64_t bot_id = 0;  // the conversations are keyed by the bot as well
};

struct StoredState {
  int users = 0;
  // The inbox holds update ids 1..last_update_id; the next update must come after them, as
  // Telegram's ids grow across a bot's life.
  std::int64_t last_update_id = 0;
  std::chrono::steady_clock::duration write_time{};
};

// Writes the users' state into the database `database_url` names (created if needed).
StoredState write_stored_state(const std::string& database_url, const StoredStateOptions& options);

}  // namespace loadgen
