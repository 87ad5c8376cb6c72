#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>

#include <fmt/format.h>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "app/payments_export.hpp"
#include "app/subcommands.hpp"
#include "command_line.hpp"
#include "existing_database.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "run_to_end.hpp"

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

namespace {

struct PaymentsOptions {
  std::int64_t user = 0;
  CLI::Option* user_option = nullptr;
  bool csv = false;
  DayRangeOptions days;
};

}  // namespace

Subcommand add_payments_command(CLI::App& cli) {
  CLI::App* payments = cli.add_subcommand(
      "payments", "Print the payments, one a line: id, tg_id, amount, payment system, created_at");
  const auto options = std::make_shared<PaymentsOptions>();
  options->user_option =
      payments->add_option("--user", options->user, "Only the payments of this Telegram id")
          ->check(telegram_id());
  payments->add_flag(
      "--csv", options->csv,
      "CSV (RFC 4180, UTF-8, CRLF, one header row): id, telegram_payment_charge_id,\n"
      "user_id, created_at, stars_paid, amount, payment_system, credited,\n"
      "refunded_at, refusal");
  options->days.add_to(*payments);
  return {.command = payments, .run = [options](const Settings& settings) {
            std::optional<std::int64_t> only_user;
            if (options->user_option->count() > 0) only_user = options->user;
            if (options->csv || options->days.given()) {
              PaymentsRange range = options->days.range();
              range.tg_id = only_user;
              return print_payments_in(settings, range, options->csv, std::cout, std::cerr);
            }
            return print_payments(settings, only_user, std::cout, std::cerr);
          }};
}

}  // namespace app
