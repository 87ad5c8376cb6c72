#include "app/host_port.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string text;
  std::optional<app::HostPort> expected;
};

TEST(HostPortTest, SplitsTheListenAddressesTheProgramTakes) {
  const Case cases[] = {
      {"127.0.0.1:8443", app::HostPort{"127.0.0.1", 8443}},
      {"[::1]:9464", app::HostPort{"::1", 9464}},
      {"localhost:0", app::HostPort{"localhost", 0}},
      {":8080", app::HostPort{"", 8080}},  // the callers refuse an empty host
      {"0.0.0.0:65535", app::HostPort{"0.0.0.0", 65535}},
      // The last group of a bare IPv6 address would be read as the port.
      {"::1:8443", std::nullopt},
      {"[::1]8443", std::nullopt},
      {"[::1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1:80 ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto split = app::split_host_port(text);
    ASSERT_EQ(split.has_value(), expected.has_value());
    if (!split) continue;
    EXPECT_EQ(split->host, expected->host);
    EXPECT_EQ(split->port, expected->port);
  }
}

}  // namespace
