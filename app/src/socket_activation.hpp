#pragma once

// systemd's socket activation, as sd_listen_fds(3) describes it: a process started with
// LISTEN_PID set to its own id and LISTEN_FDS to a count has that many listening sockets open
// from descriptor 3 on. systemd hands them over for a .socket unit; a test hands one to keep a
// port across restarts of the bot.

#include <optional>

namespace app {

// The first socket handed over, when this process was given any.
std::optional<int> activated_socket();

}  // namespace app
