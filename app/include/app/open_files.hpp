#pragma once

// The process's open-files limit, which every connection and file the bot holds counts against.

#include <cstddef>

namespace app {

// Raises the soft limit on open files to the hard one (systemd starts services with 1024 soft
// and 524288 hard) and returns the soft limit now in force.
std::size_t raise_open_files_limit();

// The webhook's default cap on connections for an open-files limit: half of it, the other half
// left to the Bot API client, the database and the logs, and never more than 1024 (Telegram
// itself opens at most 100).
std::size_t webhook_connections_for(std::size_t open_files);

}  // namespace app
