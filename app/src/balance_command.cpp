#include <cstdint>
#include <optional>
#include <ostream>

#include "app/commands.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "host/database.hpp"

namespace app {

int print_balance(const Settings& settings, std::int64_t tg_id, std::ostream& out,
                  std::ostream& err) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const std::optional<std::int64_t> balance = run_to_end(database->get_balance_minor(tg_id));
  if (!balance) {
    err << "user " << tg_id << " is not stored\n";
    return kExitFailure;
  }
  out << host::format_minor_units(*balance) << '\n';
  return kExitOk;
}

}  // namespace app
