#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "app/sandbox.hpp"

namespace app {

namespace {

struct SandboxCommandOptions {
  bool web = false;
  WebSandboxOptions web_options;
  std::string script;
};

}  // namespace

Subcommand add_sandbox_command(CLI::App& cli) {
  CLI::App* sandbox = cli.add_subcommand(
      "sandbox",
      "Chat with the bot in this terminal, against a Bot API emulator in this process: no real\n"
      "Telegram, no real Stars. The database is sandbox.db unless DATABASE_URL or --config names\n"
      "one; the bot's log goes to sandbox.log. --web shows the chats on a local page instead");
  const auto options = std::make_shared<SandboxCommandOptions>();
  CLI::Option* web_option = sandbox->add_flag(
      "--web", options->web,
      "Serve the chats of a few users and an operator's panel on a local page; Ctrl-C stops it");
  sandbox
      ->add_option("--listen", options->web_options.listen,
                   "HOST:PORT the page is served at (a loopback address unless --allow-remote)")
      ->capture_default_str()
      ->needs(web_option);
  sandbox
      ->add_flag("--allow-remote", options->web_options.allow_remote,
                 "Let --listen take an address other machines reach: they can act as the users")
      ->needs(web_option);
  sandbox
      ->add_option("--script", options->script,
                   "Type the lines of FILE first, each once the bot has answered the one before,\n"
                   "then read standard input as usual (end of input stops it)")
      ->type_name("FILE")
      ->excludes(web_option);
  return {.command = sandbox,
          .run =
              [options](const Settings& settings) {
                if (options->web) return run_web_sandbox(settings, options->web_options);
                SandboxOptions terminal_options;
                if (!options->script.empty()) terminal_options.script = options->script;
                return run_sandbox(settings, terminal_options);
              },
          .sandbox_settings = true};
}

}  // namespace app
