#include <iostream>
#include <memory>
#include <ostream>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "app/payments_export.hpp"
#include "app/subcommands.hpp"
#include "command_line.hpp"
#include "existing_database.hpp"
#include "host/database.hpp"
#include "run_to_end.hpp"

namespace app {

int print_report(const Settings& settings, const PaymentsRange& range, std::ostream& out,
                 std::ostream& /*err*/) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  out << format_daily_totals(daily_totals(run_to_end(database->list_payments(range.tg_id)), range));
  return kExitOk;
}

Subcommand add_report_command(CLI::App& cli) {
  CLI::App* report = cli.add_subcommand(
      "report",
      "Print the totals per day (UTC) as a table: top-ups credited, ₽ credited and ⭐ received by\n"
      "the day recorded, refunds and ₽ refunded by the day refunded, and a total row");
  const auto days = std::make_shared<DayRangeOptions>();
  days->add_to(*report);
  return {.command = report, .run = [days](const Settings& settings) {
            return print_report(settings, days->range(), std::cout, std::cerr);
          }};
}

}  // namespace app
