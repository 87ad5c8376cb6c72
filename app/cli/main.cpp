// stars-bot: the Telegram Stars top-up bot and its operator commands.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "app/payments_export.hpp"
#include "app/reconciliation.hpp"
#include "app/refunds.hpp"
#include "app/sandbox.hpp"
#include "app/settings.hpp"
#include "app/webhook_commands.hpp"
#include "app/webhook_secret.hpp"

namespace {

// A Telegram id as typed: CLI11 would clamp a number beyond 64 bits to the largest one and look
// up another user than the one named.
CLI::Validator telegram_id() {
  return {[](std::string& text) -> std::string {
            std::int64_t value = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (error == std::errc() && end == text.data() + text.size()) return {};
            return "'" + text + "' is not a Telegram id: a whole number from -9223372036854775808 "
                                "to 9223372036854775807";
          },
          "TG_ID"};
}

// CLI11 reports a word that names no subcommand as a missing subcommand. At the level that wants
// one (stars-bot, or stars-bot webhook), this names the word and lists what it takes; nothing
// when the failure lies elsewhere.
std::optional<std::string> subcommand_failure(CLI::App& cli) {
  CLI::App* level = &cli;
  while (!level->get_subcommands().empty()) level = level->get_subcommands().front();
  if (level->get_require_subcommand_min() == 0) return std::nullopt;
  std::string names;
  for (const CLI::App* command : level->get_subcommands([](CLI::App*) { return true; })) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  const std::vector<std::string> extras = level->remaining();
  const std::string path = level == &cli ? cli.get_name() : cli.get_name() + " " + level->get_name();
  const std::string problem = extras.empty() ? "a subcommand is required"
                                             : "unknown subcommand '" + extras.front() + "'";
  return path + ": " + problem + "; the subcommands are " + names + " (" + path + " --help)";
}

// CLI11's own errors in the program's style, "stars-bot: what happened", with the help of the
// command they concern.
std::string failure_message(const CLI::App* cli, const CLI::Error& error) {
  const CLI::App* level = cli;
  std::string path = cli->get_name();
  while (!level->get_subcommands().empty()) {
    level = level->get_subcommands().front();
    path += " " + level->get_name();
  }
  return cli->get_name() + ": " + error.what() + " (" + path + " --help)\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"stars-bot: a Telegram bot that tops up users' balances with Telegram Stars.\n"
               "Settings come from --config FILE (TOML) and the environment (BOT_TOKEN, BOT_API_URL,\n"
               "DATABASE_URL, RUB_TO_XTR, STARS_BOT_URL, LOG_LEVEL, WEBHOOK_URL, WEBHOOK_LISTEN,\n"
               "WEBHOOK_SECRET, ...), which overrides the file.",
               "stars-bot"};
  cli.require_subcommand(1);
  cli.failure_message(failure_message);
  cli.set_version_flag("--version", STARS_BOT_VERSION, "Print the version and exit");

  std::string config_path;
  const auto add_config_option = [&config_path](CLI::App& command) {
    command.add_option("--config", config_path, "TOML settings file; the environment overrides it")
        ->check(CLI::ExistingFile);
  };
  add_config_option(cli);

  CLI::App* run = cli.add_subcommand(
      "run",
      "Serve the bot until SIGINT or SIGTERM: by webhook when WEBHOOK_URL is set (setting it\n"
      "only when no webhook is set; refusing when one is set to another URL), else by long\n"
      "polling (refusing while a webhook is set, unless --delete-webhook)");
  add_config_option(*run);
  run->footer(
      "How the updates arrive is chosen by WEBHOOK_URL (webhook_url in the file):\n"
      "  unset: long polling (getUpdates);\n"
      "  set:   webhook mode. WEBHOOK_URL is the public https address given to Telegram (http only\n"
      "         for a loopback host); the bot listens on WEBHOOK_LISTEN (default 127.0.0.1:8080,\n"
      "         behind a proxy that terminates TLS) at WEBHOOK_URL's path, and checks the secret\n"
      "         WEBHOOK_SECRET (default: derived from BOT_TOKEN, the same for every replica).\n"
      "Going back to polling takes the webhook's removal: `stars-bot webhook delete`, or\n"
      "`stars-bot run --delete-webhook` without WEBHOOK_URL.\n"
      "Exit codes: 0 stopped by a signal; 2 a setting to fix (a bad value, a refused token or\n"
      "login, a webhook set elsewhere); 75 Telegram, PostgreSQL or Redis not reachable yet at\n"
      "start (start it again later); 1 another error.");
  app::RunOptions run_options;
  run->add_flag("--delete-webhook", run_options.delete_webhook,
                "Long polling: remove a webhook that is set, instead of refusing to start");

  CLI::App* balance = cli.add_subcommand("balance", "Print a user's balance");
  add_config_option(*balance);
  std::int64_t balance_user = 0;
  balance->add_option("TG_ID", balance_user, "The user's Telegram id")
      ->required()
      ->check(telegram_id());

  CLI::App* payments = cli.add_subcommand(
      "payments", "Print the payments, one a line: id, tg_id, amount, payment system, created_at");
  add_config_option(*payments);
  std::int64_t payments_user = 0;
  CLI::Option* user_option =
      payments->add_option("--user", payments_user, "Only the payments of this Telegram id")
          ->check(telegram_id());
  bool payments_csv = false;
  payments->add_flag("--csv", payments_csv,
                     "CSV (RFC 4180, UTF-8, CRLF, one header row): id, telegram_payment_charge_id,\n"
                     "user_id, created_at, stars_paid, amount, payment_system, credited,\n"
                     "refunded_at, refusal");
  std::string payments_since;
  std::string payments_until;
  const auto add_range_options = [](CLI::App& command, std::string& since, std::string& until) {
    command.add_option("--since", since,
                       "From this day on, YYYY-MM-DD in UTC, the day included");
    command.add_option("--until", until, "Until this day, YYYY-MM-DD in UTC, the day excluded");
  };
  add_range_options(*payments, payments_since, payments_until);

  CLI::App* report = cli.add_subcommand(
      "report",
      "Print the totals per day (UTC) as a table: top-ups credited, ₽ credited and ⭐ received by\n"
      "the day recorded, refunds and ₽ refunded by the day refunded, and a total row");
  add_config_option(*report);
  std::string report_since;
  std::string report_until;
  add_range_options(*report, report_since, report_until);

  CLI::App* inbox = cli.add_subcommand(
      "inbox",
      "Print the inbox of received updates: how many are pending, done, failed and unreadable,\n"
      "how long the oldest pending one has waited, and the latest failures (failed, unreadable,\n"
      "or pending after failed attempts), one a line, tab-separated after a header: update id,\n"
      "state, attempts, received_at (UTC), error. Safe to run while the bot runs");
  add_config_option(*inbox);
  std::size_t inbox_failures = app::kDefaultInboxFailures;
  inbox->add_option("--failures", inbox_failures, "How many of the latest failures to list; 0 for none")
      ->check(CLI::Range(std::size_t{0}, std::size_t{1000000}))
      ->capture_default_str();

  CLI::App* webhook = cli.add_subcommand(
      "webhook",
      "Where Telegram delivers the updates, for every replica at once: set, delete or info.\n"
      "The secret is WEBHOOK_SECRET's, or derived from the bot token; it is never printed");
  add_config_option(*webhook);
  webhook->require_subcommand(1);
  CLI::App* webhook_set = webhook->add_subcommand(
      "set", "Register URL as the webhook, with the bot's secret and the update types it handles");
  add_config_option(*webhook_set);
  app::WebhookSetOptions set_options;
  webhook_set->add_option("URL", set_options.url, "The public address Telegram posts to (WEBHOOK_URL)")
      ->required();
  int set_max_connections = 0;
  CLI::Option* max_connections_option =
      webhook_set
          ->add_option("--max-connections", set_max_connections,
                       "Deliveries Telegram keeps open at once (Telegram's default: 40)")
          ->check(CLI::Range(1, 100));
  webhook_set->add_flag("--drop-pending-updates", set_options.drop_pending_updates,
                        "Drop the updates Telegram has not delivered yet");
  CLI::App* webhook_delete = webhook->add_subcommand(
      "delete", "Remove the webhook: the updates wait for long polling (run without WEBHOOK_URL)");
  add_config_option(*webhook_delete);
  bool delete_drop_pending = false;
  webhook_delete->add_flag("--drop-pending-updates", delete_drop_pending,
                           "Drop the updates Telegram has not delivered yet");
  CLI::App* webhook_info = webhook->add_subcommand(
      "info", "Print the webhook: url, pending updates, the last delivery error and its date, "
              "max_connections, ip_address");
  add_config_option(*webhook_info);

  CLI::App* copy = cli.add_subcommand(
      "copy-database",
      "Copy the users, balances, payments, keys and payment notices from DATABASE_URL's database\n"
      "into a new database, in one transaction: to move from SQLite to PostgreSQL, with the bot\n"
      "stopped. Refused when that database holds users or payments already");
  add_config_option(*copy);
  std::string copy_target;
  copy->add_option("--to", copy_target,
                   "The database to copy into: postgresql://USER:PASSWORD@HOST:PORT/DATABASE (or "
                   "sqlite:PATH)")
      ->required();

  CLI::App* refund = cli.add_subcommand(
      "refund",
      "Refund a payment: refundStarPayment to the user the ledger names, then, once Telegram has\n"
      "given the Stars back, the credited amount is taken from the balance (once per payment) and\n"
      "the user told. Refused before Telegram is asked when the balance would go below zero");
  add_config_option(*refund);
  app::RefundOptions refund_options;
  refund->add_option("CHARGE_ID", refund_options.charge_id,
                     "The payment's telegram_payment_charge_id (`stars-bot payments --csv` lists them)")
      ->required();
  refund->add_flag("--allow-negative", refund_options.allow_negative,
                   "Refund even when the balance is below the amount, leaving it negative");

  CLI::App* reconcile = cli.add_subcommand(
      "reconcile",
      "Compare the ledger with Telegram's Star transactions (getStarTransactions, every page):\n"
      "payments it lacks (a dropped update), refunds it has not applied, amounts that differ,\n"
      "refused payments not refunded yet. Exits 1 when something differs, 0 when all matches.\n"
      "Safe from cron, while the bot runs and alongside another reconcile");
  add_config_option(*reconcile);
  app::ReconcileOptions reconcile_options;
  reconcile->add_flag("--apply", reconcile_options.apply,
                      "Credit the missing payments (once each, as the bot would, and tell the user),\n"
                      "apply the missing refunds, record refused payloads; exits 0 once all matches");

  CLI::App* sandbox = cli.add_subcommand(
      "sandbox",
      "Chat with the bot in this terminal, against a Bot API emulator in this process: no real\n"
      "Telegram, no real Stars. The database is sandbox.db unless DATABASE_URL or --config names\n"
      "one; the bot's log goes to sandbox.log. --web shows the chats on a local page instead");
  add_config_option(*sandbox);
  bool sandbox_web = false;
  app::WebSandboxOptions web_options;
  CLI::Option* web_option = sandbox->add_flag(
      "--web", sandbox_web,
      "Serve the chats of a few users and an operator's panel on a local page; Ctrl-C stops it");
  sandbox
      ->add_option("--listen", web_options.listen,
                   "HOST:PORT the page is served at (a loopback address unless --allow-remote)")
      ->capture_default_str()
      ->needs(web_option);
  sandbox
      ->add_flag("--allow-remote", web_options.allow_remote,
                 "Let --listen take an address other machines reach: they can act as the users")
      ->needs(web_option);
  app::SandboxOptions terminal_options;
  std::string sandbox_script;
  sandbox
      ->add_option("--script", sandbox_script,
                   "Type the lines of FILE first, each once the bot has answered the one before,\n"
                   "then read standard input as usual (end of input stops it)")
      ->type_name("FILE")
      ->excludes(web_option);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::RequiredError& error) {
    if (const auto failure = subcommand_failure(cli)) {
      std::cerr << *failure << '\n';
      return app::kExitBadSetting;
    }
    cli.exit(error);
    return app::kExitBadSetting;
  } catch (const CLI::ParseError& error) {
    const int code = cli.exit(error);
    return code == 0 ? app::kExitOk : app::kExitBadSetting;
  }

  std::vector<std::string> secrets;  // the token and the webhook secret, kept out of any text printed below
  const auto redacted = [&secrets](std::string text) {
    for (const auto& secret : secrets) text = app::redact_token(std::move(text), secret);
    return text;
  };
  try {
    std::optional<std::filesystem::path> config_file;
    if (!config_path.empty()) config_file = config_path;
    const app::Settings settings =
        sandbox->parsed() ? app::load_sandbox_settings(config_file, app::process_environment())
                          : app::load_settings(config_file, app::process_environment());
    secrets.push_back(settings.bot_token);
    if (!settings.bot_token.empty()) secrets.push_back(app::webhook_secret(settings));
    app::configure_logging(settings.log_level);

    if (run->parsed()) return app::run_bot(settings, run_options);
    if (webhook_set->parsed()) {
      if (max_connections_option->count() > 0) set_options.max_connections = set_max_connections;
      return app::set_webhook(settings, set_options, std::cout, std::cerr);
    }
    if (webhook_delete->parsed()) {
      return app::delete_webhook(settings, delete_drop_pending, std::cout, std::cerr);
    }
    if (webhook_info->parsed()) return app::print_webhook_info(settings, std::cout, std::cerr);
    if (sandbox->parsed()) {
      if (!sandbox_script.empty()) terminal_options.script = sandbox_script;
      return sandbox_web ? app::run_web_sandbox(settings, web_options)
                         : app::run_sandbox(settings, terminal_options);
    }
    if (balance->parsed()) return app::print_balance(settings, balance_user, std::cout, std::cerr);
    if (inbox->parsed()) return app::print_inbox(settings, inbox_failures, std::cout, std::cerr);
    if (copy->parsed()) return app::copy_database(settings, copy_target, std::cout, std::cerr);
    if (refund->parsed()) return app::refund_payment(settings, refund_options, std::cout, std::cerr);
    if (reconcile->parsed()) return app::reconcile(settings, reconcile_options, std::cout, std::cerr);
    const auto range_of = [](const std::string& since, const std::string& until) {
      app::PaymentsRange range;
      if (!since.empty()) range.since = app::parse_day(since, "--since");
      if (!until.empty()) range.until = app::parse_day(until, "--until");
      // YYYY-MM-DD compares as the days do. An empty range would print as "no payments".
      if (range.since && range.until && *range.since >= *range.until) {
        throw app::SettingsError(fmt::format(
            "--since: {} is not before --until {}, whose day is left out: no day is in the range",
            *range.since, *range.until));
      }
      return range;
    };
    if (report->parsed()) {
      return app::print_report(settings, range_of(report_since, report_until), std::cout, std::cerr);
    }
    std::optional<std::int64_t> only_user;
    if (user_option->count() > 0) only_user = payments_user;
    if (payments_csv || !payments_since.empty() || !payments_until.empty()) {
      app::PaymentsRange range = range_of(payments_since, payments_until);
      range.tg_id = only_user;
      return app::print_payments_in(settings, range, payments_csv, std::cout, std::cerr);
    }
    return app::print_payments(settings, only_user, std::cout, std::cerr);
  } catch (const app::SettingsError& error) {
    std::cerr << "stars-bot: " << redacted(error.what()) << '\n';
    return app::kExitBadSetting;
  } catch (const std::exception& error) {
    std::cerr << "stars-bot: " << redacted(error.what()) << '\n';
    return app::kExitFailure;
  }
}
