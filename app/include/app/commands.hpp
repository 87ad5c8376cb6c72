#pragma once

// The subcommands of stars-bot, each returning the process's exit code. They throw
// SettingsError for a setting they cannot use (exit code kExitBadSetting) before anything is
// sent to Telegram.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>

#include "app/settings.hpp"

namespace app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadSetting = 2;
// `run` found a server it needs at start (Telegram, PostgreSQL, Redis) not reachable yet:
// nothing in the settings is known to be wrong, so a service manager starts the bot again.
// EX_TEMPFAIL of sysexits.h.
inline constexpr int kExitServerNotReachable = 75;

struct RunOptions {
  // Long polling removes a webhook it finds set (--delete-webhook) rather than refusing to
  // start: the operator says that no one serves it any more.
  bool delete_webhook = false;
  // A stop asked for here stops the bot as SIGINT or SIGTERM does, for a bot run inside another
  // program (the sandbox) that must not signal its whole process.
  std::stop_token stop;
};

// `run`: serves the bot until SIGINT, SIGTERM or options.stop. Exits kExitBadSetting without
// receiving anything when Telegram refuses the token, when PostgreSQL or Redis refuses the login,
// or when the webhook Telegram has is not this bot's to take over: set to another URL than
// WEBHOOK_URL, or set at all in polling mode without RunOptions::delete_webhook; and
// kExitServerNotReachable when Telegram, PostgreSQL or Redis cannot be reached at start. It never
// moves or removes a webhook otherwise; in webhook mode it sets WEBHOOK_URL only when no webhook
// is set.
int run_bot(const Settings& settings, const RunOptions& options = {});

// `balance TG_ID`: the user's balance ("1234.50") on `out`, or kExitFailure with the reason on
// `err`.
int print_balance(const Settings& settings, std::int64_t tg_id, std::ostream& out,
                  std::ostream& err);

// `payments [--user TG_ID]`: one line per payment, tab-separated: id, tg_id, amount, payment
// system, created_at (UTC).
int print_payments(const Settings& settings, std::optional<std::int64_t> tg_id, std::ostream& out,
                   std::ostream& err);

// `inbox [--failures N]`: the received updates by state (pending, done, failed, unreadable), the
// age of the oldest pending one, then the latest `failures` failed, unreadable or retried ones,
// one a line after a header, tab-separated: update id, state, attempts, received_at (UTC), error.
// It reads what the bot has committed, without waiting for the bot's writes (the database keeps a
// write-ahead log), so it can be run while the bot runs. Ages are measured from `now`.
inline constexpr std::size_t kDefaultInboxFailures = 10;
int print_inbox(const Settings& settings, std::size_t failures, std::ostream& out,
                std::ostream& err,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// `copy-database --to URL`: copies what the bot keeps about its users (users, balances,
// payments with their charge ids and credited flags, keys, payment notices) from the database of
// DATABASE_URL into the database at `to_url`, in one transaction, for moving from SQLite to
// PostgreSQL with the bot stopped. Refused (kExitFailure, the reason on `err`) when that database
// holds users or payments already. The inbox and the conversations are not copied; updates still
// pending in the inbox are counted on `err`, as the copy leaves them behind.
int copy_database(const Settings& settings, const std::string& to_url, std::ostream& out,
                  std::ostream& err);

}  // namespace app
