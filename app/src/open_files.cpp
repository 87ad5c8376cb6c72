#include "app/open_files.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

namespace app {

std::size_t raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    spdlog::warn("Cannot read the open-files limit: {}", std::strerror(errno));
    return 1024;
  }
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      spdlog::warn("Cannot raise the open-files limit from {} to {}: {}", was, limit.rlim_max,
                   std::strerror(errno));
      limit.rlim_cur = was;
    }
  }
  // RLIM_INFINITY is far above anything the bot needs.
  return static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, 1U << 30U));
}

std::size_t webhook_connections_for(std::size_t open_files) {
  return std::clamp<std::size_t>(open_files / 2, 1, 1024);
}

}  // namespace app
