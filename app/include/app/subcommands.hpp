#pragma once

// The subcommands of stars-bot, each added by the file that holds its code, in the order of
// `stars-bot --help`. `sandbox` is the sandbox library's (app/sandbox.hpp).

#include "app/subcommand.hpp"

namespace app {

Subcommand add_run_command(CLI::App& cli);
Subcommand add_balance_command(CLI::App& cli);
Subcommand add_payments_command(CLI::App& cli);
Subcommand add_report_command(CLI::App& cli);
Subcommand add_inbox_command(CLI::App& cli);
Subcommand add_webhook_command(CLI::App& cli);  // set, delete, info
Subcommand add_copy_database_command(CLI::App& cli);
Subcommand add_refund_command(CLI::App& cli);
Subcommand add_reconcile_command(CLI::App& cli);

}  // namespace app
