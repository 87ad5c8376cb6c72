#pragma once

// A subcommand of stars-bot as the file that holds its code adds it (add_<name>_command): the
// CLI11 command with its options bound, and what it does once the command line is read. The
// program reads the settings (--config and the environment) and runs the one that was given.

#include <functional>

#include "app/settings.hpp"

namespace CLI {
class App;
}  // namespace CLI

namespace app {

struct Subcommand {
  CLI::App* command = nullptr;
  // The process's exit code; output on standard output, failures on standard error. Throws
  // SettingsError for a setting or an option it cannot use.
  std::function<int(const Settings&)> run;
  // Read the settings as the sandbox does (load_sandbox_settings): a database of its own.
  bool sandbox_settings = false;
};

}  // namespace app
