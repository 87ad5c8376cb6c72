#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "app/subcommands.hpp"
#include "command_line.hpp"
#include "existing_database.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "run_to_end.hpp"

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

Subcommand add_balance_command(CLI::App& cli) {
  CLI::App* balance = cli.add_subcommand("balance", "Print a user's balance");
  const auto user = std::make_shared<std::int64_t>(0);
  balance->add_option("TG_ID", *user, "The user's Telegram id")->required()->check(telegram_id());
  return {.command = balance, .run = [user](const Settings& settings) {
            return print_balance(settings, *user, std::cout, std::cerr);
          }};
}

}  // namespace app
