#pragma once

// A server the bot needs (Telegram, PostgreSQL, Redis) could not be reached at start: nothing in
// the settings is known to be wrong, so `run` exits with kExitServerNotReachable and a service
// manager starts the bot again. The text names the setting and why.

#include <string_view>

#include <spdlog/spdlog.h>

#include "app/commands.hpp"
#include "framework/errors.hpp"

namespace app {

class ServerNotReachable : public framework::Error {
public:
  using framework::Error::Error;
};

inline int exit_not_reachable(std::string_view what) {
  spdlog::error("{}; exiting with code {} so that the service manager starts the bot again", what,
                kExitServerNotReachable);
  return kExitServerNotReachable;
}

}  // namespace app
