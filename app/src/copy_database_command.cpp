#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "framework/errors.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"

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

}  // namespace app
