#include <cstdint>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "host/database.hpp"

namespace app {

int print_payments(const Settings& settings, std::optional<std::int64_t> tg_id, std::ostream& out,
                   std::ostream& /*err*/) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const auto payments = run_to_end(database->list_payments(tg_id));
  for (const auto& payment : payments) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", payment.id, payment.tg_id,
                       host::format_minor_units(payment.amount_minor), payment.payment_system,
                       payment.created_at);
  }
  return kExitOk;
}

}  // namespace app
