#pragma once

// The test's Redis (STARS_TEST_REDIS_URL) and a key prefix no other test uses, so that the tests
// share one server while they run side by side.

#include <unistd.h>

#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_servers.hpp"

namespace host::testing {

inline std::optional<std::string> test_redis_url() {
  return stars::testing::test_server_url("STARS_TEST_REDIS_URL");
}

// The test's name, the process and a random number: unique among the tests running at once,
// and new when a test is repeated (--gtest_repeat) in the same process.
inline std::string unique_key_prefix() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("test:{}.{}:{}:{:08x}", test->test_suite_name(), test->name(), ::getpid(),
                     std::random_device{}());
}

}  // namespace host::testing
