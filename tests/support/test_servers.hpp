#pragma once

// The throw-away database servers the tests use (scripts/servers.sh), found through the
// variables it sets. A test that needs one and finds no variable fails with kStartTestServers.

#include <cstdlib>
#include <optional>
#include <string>

namespace stars::testing {

inline constexpr const char* kStartTestServers =
    "start the test servers with `eval \"$(bash scripts/servers.sh start)\"` (and stop them with "
    "`bash scripts/servers.sh stop \"$STARS_TEST_SERVERS\"`), or run scripts/test.sh, which does both";

// The URL in `variable` (STARS_TEST_REDIS_URL, STARS_TEST_POSTGRES_URL), none when unset.
inline std::optional<std::string> test_server_url(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace stars::testing
