#pragma once

// The throw-away database servers the tests use (scripts/servers.sh), found through the
// variables it sets. A test that needs one and finds no variable fails with kStartTestServers.

#include <cstdlib>
#include <optional>
#include <stdexcept>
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

// The same, for a test that cannot go on without the server: throws, saying how to start it.
inline std::string required_test_server_url(const char* variable) {
  if (auto url = test_server_url(variable)) return std::move(*url);
  throw std::runtime_error(std::string(variable) + " is not set: " + kStartTestServers);
}

}  // namespace stars::testing
