// stars-bot: the Telegram Stars top-up bot and its operator commands.

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "app/sandbox.hpp"
#include "app/settings.hpp"
#include "app/subcommands.hpp"
#include "app/webhook_secret.hpp"

namespace {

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
  const std::string path =
      level == &cli ? cli.get_name() : cli.get_name() + " " + level->get_name();
  const std::string problem =
      extras.empty() ? "a subcommand is required" : "unknown subcommand '" + extras.front() + "'";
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

// --config at every level, so that it may come before or after the subcommand's name.
void add_config_option(CLI::App& command, std::string& config_path) {
  command.add_option("--config", config_path, "TOML settings file; the environment overrides it")
      ->check(CLI::ExistingFile);
  for (CLI::App* subcommand : command.get_subcommands([](CLI::App*) { return true; })) {
    add_config_option(*subcommand, config_path);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // What the bot creates (the database, the sandbox's files, a log file) holds payments and
  // users: readable by its owner only, also where no service manager sets the mask.
  ::umask(0077);
  CLI::App cli{
      "stars-bot: a Telegram bot that tops up users' balances with Telegram Stars.\n"
      "Settings come from --config FILE (TOML) and the environment (BOT_TOKEN, BOT_API_URL,\n"
      "DATABASE_URL, RUB_TO_XTR, STARS_BOT_URL, LOG_LEVEL, WEBHOOK_URL, WEBHOOK_LISTEN,\n"
      "WEBHOOK_SECRET, ...), which overrides the file.",
      "stars-bot"};
  cli.require_subcommand(1);
  cli.failure_message(failure_message);
  cli.set_version_flag("--version", STARS_BOT_VERSION, "Print the version and exit");

  const std::vector<app::Subcommand> subcommands{
      app::add_run_command(cli),           app::add_balance_command(cli),
      app::add_payments_command(cli),      app::add_report_command(cli),
      app::add_inbox_command(cli),         app::add_webhook_command(cli),
      app::add_copy_database_command(cli), app::add_refund_command(cli),
      app::add_reconcile_command(cli),     app::add_sandbox_command(cli)};
  std::string config_path;
  add_config_option(cli, config_path);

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

  std::vector<std::string>
      secrets;  // the token and the webhook secret, kept out of any text printed below
  const auto redacted = [&secrets](std::string text) {
    for (const auto& secret : secrets) text = app::redact_token(std::move(text), secret);
    return text;
  };
  try {
    const app::Subcommand& chosen = *std::find_if(
        subcommands.begin(), subcommands.end(),
        [](const app::Subcommand& subcommand) { return subcommand.command->parsed(); });
    std::optional<std::filesystem::path> config_file;
    if (!config_path.empty()) config_file = config_path;
    const app::Settings settings =
        chosen.sandbox_settings
            ? app::load_sandbox_settings(config_file, app::process_environment())
            : app::load_settings(config_file, app::process_environment());
    secrets.push_back(settings.bot_token);
    if (!settings.bot_token.empty()) secrets.push_back(app::webhook_secret(settings));
    app::configure_logging(settings.log_level);
    return chosen.run(settings);
  } catch (const app::SettingsError& error) {
    std::cerr << "stars-bot: " << redacted(error.what()) << '\n';
    return app::kExitBadSetting;
  } catch (const std::exception& error) {
    std::cerr << "stars-bot: " << redacted(error.what()) << '\n';
    return app::kExitFailure;
  }
}
