#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/subcommands.hpp"
#include "app/commands.hpp"
#include "existing_database.hpp"
#include "framework/errors.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/database_errors.hpp"
#include "host/database_url.hpp"
#include "host/open_database.hpp"
#include "run_to_end.hpp"

namespace app {

int copy_database(const Settings& settings, const std::string& to_url, std::ostream& out,
                  std::ostream& err) {
  std::optional<host::DatabaseUrl> target;
  try {
    target = host::DatabaseUrl::parse(to_url);
  } catch (const host::DatabaseError& error) {
    throw SettingsError(fmt::format("--to {}", error.what()));
  }
  const auto source = open_existing_database(settings);
  // Read first: a source that cannot be read leaves the target as it was.
  host::DatabaseContents contents = run_to_end(source->read_contents());
  const framework::InboxCounts inbox = run_to_end(source->inbox()->counts());

  std::shared_ptr<host::Database> destination;
  try {
    destination = host::open_database(to_url);
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("--to: {}", error.what()));
  }
  const std::string counted =
      fmt::format("{} users, {} balances, {} payments, {} keys and {} payment notices",
                  contents.users.size(), contents.balances.size(), contents.payments.size(),
                  contents.keys.size(), contents.notices.size());
  try {
    run_to_end(destination->load_contents(std::move(contents)));
  } catch (const host::DatabaseError& error) {
    err << "nothing was copied into " << target->description() << ": " << error.what() << '\n';
    return kExitFailure;
  }
  out << "Copied " << counted << " into " << target->description() << ".\n";
  if (inbox.pending > 0) {
    err << inbox.pending
        << " update(s) still pending in the inbox were not copied: start the bot once more on "
           "the old database to handle them\n";
  }
  return kExitOk;
}

Subcommand add_copy_database_command(CLI::App& cli) {
  CLI::App* copy = cli.add_subcommand(
      "copy-database",
      "Copy the users, balances, payments, keys and payment notices from DATABASE_URL's database\n"
      "into a new database, in one transaction: to move from SQLite to PostgreSQL, with the bot\n"
      "stopped. Refused when that database holds users or payments already");
  const auto target = std::make_shared<std::string>();
  copy->add_option("--to", *target,
                   "The database to copy into: postgresql://USER:PASSWORD@HOST:PORT/DATABASE (or "
                   "sqlite:PATH)")
      ->required();
  return {.command = copy, .run = [target](const Settings& settings) {
            return copy_database(settings, *target, std::cout, std::cerr);
          }};
}

}  // namespace app
