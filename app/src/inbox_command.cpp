#include <iostream>
#include <memory>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/subcommands.hpp"
#include "app/commands.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"

namespace app {

namespace {

// "45s", "3m12s", "2h05m", "3d04h": the two largest units tell how late an update is.
std::string format_age(std::chrono::system_clock::duration age) {
  const std::int64_t total =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  if (total < 60) return fmt::format("{}s", total);
  if (total < 3600) return fmt::format("{}m{:02}s", total / 60, total % 60);
  if (total < 86400) return fmt::format("{}h{:02}m", total / 3600, total / 60 % 60);
  return fmt::format("{}d{:02}h", total / 86400, total / 3600 % 24);
}

// "2026-12-21 01:29:27", as the payments' created_at.
std::string format_utc(std::chrono::system_clock::time_point time) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(seconds));
}

// An error text may span lines (or hold tabs); each entry stays on one line of its columns.
std::string one_line(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
  return text;
}

}  // namespace

int print_inbox(const Settings& settings, std::size_t failures, std::ostream& out,
                std::ostream& /*err*/, std::chrono::system_clock::time_point now) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const auto inbox = database->inbox();
  const framework::InboxCounts counts = run_to_end(inbox->counts());
  out << fmt::format("pending: {}\ndone: {}\nfailed: {}\nunreadable: {}\n", counts.pending,
                     counts.done, counts.failed, counts.unreadable);

  if (!counts.oldest_pending) {
    out << "oldest pending: none\n";
  } else {
    out << fmt::format("oldest pending: {} ago (update {})\n",
                       format_age(now - *counts.oldest_pending),
                       counts.oldest_pending_update_id.value_or(0));
  }

  if (failures == 0) return kExitOk;
  out << "update_id\tstate\tattempts\treceived_at\terror\n";
  for (const auto& entry : run_to_end(inbox->recent_failures(failures))) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", entry.update_id, framework::to_string(entry.state),
                       entry.attempts, format_utc(entry.received_at),
                       one_line(entry.last_error.value_or("")));
  }
  return kExitOk;
}

Subcommand add_inbox_command(CLI::App& cli) {
  CLI::App* inbox = cli.add_subcommand(
      "inbox",
      "Print the inbox of received updates: how many are pending, done, failed and unreadable,\n"
      "how long the oldest pending one has waited, and the latest failures (failed, unreadable,\n"
      "or pending after failed attempts), one a line, tab-separated after a header: update id,\n"
      "state, attempts, received_at (UTC), error. Safe to run while the bot runs");
  const auto failures = std::make_shared<std::size_t>(kDefaultInboxFailures);
  inbox->add_option("--failures", *failures, "How many of the latest failures to list; 0 for none")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}))
      ->capture_default_str();
  return {.command = inbox, .run = [failures](const Settings& settings) {
            return print_inbox(settings, *failures, std::cout, std::cerr);
          }};
}

}  // namespace app
