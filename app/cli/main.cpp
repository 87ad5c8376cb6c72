// stars-bot: the Telegram Stars top-up bot and its operator commands.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "app/sandbox.hpp"
#include "app/settings.hpp"

int main(int argc, char** argv) {
  CLI::App cli{"stars-bot: a Telegram bot that tops up users' balances with Telegram Stars.\n"
               "Settings come from --config FILE (TOML) and the environment (BOT_TOKEN, BOT_API_URL,\n"
               "DATABASE_URL, RUB_TO_XTR, STARS_BOT_URL, LOG_LEVEL, WEBHOOK_URL, WEBHOOK_LISTEN),\n"
               "which overrides the file.",
               "stars-bot"};
  cli.require_subcommand(1);

  std::string config_path;
  const auto add_config_option = [&config_path](CLI::App& command) {
    command.add_option("--config", config_path, "TOML settings file; the environment overrides it")
        ->check(CLI::ExistingFile);
  };
  add_config_option(cli);

  CLI::App* run = cli.add_subcommand("run", "Serve the bot by long polling until SIGINT or SIGTERM");
  add_config_option(*run);

  CLI::App* balance = cli.add_subcommand("balance", "Print a user's balance");
  add_config_option(*balance);
  std::int64_t balance_user = 0;
  balance->add_option("TG_ID", balance_user, "The user's Telegram id")->required();

  CLI::App* payments = cli.add_subcommand(
      "payments", "Print the payments, one a line: id, tg_id, amount, payment system, created_at");
  add_config_option(*payments);
  std::int64_t payments_user = 0;
  CLI::Option* user_option =
      payments->add_option("--user", payments_user, "Only the payments of this Telegram id");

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

  CLI::App* sandbox = cli.add_subcommand(
      "sandbox",
      "Chat with the bot in this terminal, against a Bot API emulator in this process: no real\n"
      "Telegram, no real Stars. The database is sandbox.db unless DATABASE_URL or --config names\n"
      "one; the bot's log goes to sandbox.log");
  add_config_option(*sandbox);

  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int code = cli.exit(error);
    return code == 0 ? app::kExitOk : app::kExitBadSetting;
  }

  std::string token;  // kept out of any text printed below
  try {
    std::optional<std::filesystem::path> config_file;
    if (!config_path.empty()) config_file = config_path;
    const app::Settings settings =
        sandbox->parsed() ? app::load_sandbox_settings(config_file, app::process_environment())
                          : app::load_settings(config_file, app::process_environment());
    token = settings.bot_token;
    app::configure_logging(settings.log_level);

    if (run->parsed()) return app::run_bot(settings);
    if (sandbox->parsed()) return app::run_sandbox(settings);
    if (balance->parsed()) return app::print_balance(settings, balance_user, std::cout, std::cerr);
    if (inbox->parsed()) return app::print_inbox(settings, inbox_failures, std::cout, std::cerr);
    std::optional<std::int64_t> only_user;
    if (user_option->count() > 0) only_user = payments_user;
    return app::print_payments(settings, only_user, std::cout, std::cerr);
  } catch (const app::SettingsError& error) {
    std::cerr << "stars-bot: " << app::redact_token(error.what(), token) << '\n';
    return app::kExitBadSetting;
  } catch (const std::exception& error) {
    std::cerr << "stars-bot: " << app::redact_token(error.what(), token) << '\n';
    return app::kExitFailure;
  }
}
