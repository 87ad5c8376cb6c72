// Where the sandbox's page may listen, and which Host headers reach it.

#include "web_address.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/settings.hpp"

namespace app::sandbox {
namespace {

TEST(WebAddress, LoopbackIsTakenAndOtherAddressesOnlyWhenAllowed) {
  const ListenAddress v4 = parse_listen_address("127.0.0.1:8088", false);
  EXPECT_EQ(v4.host, "127.0.0.1");
  EXPECT_EQ(v4.port, 8088);
  EXPECT_EQ(parse_listen_address("localhost:0", false).host, "127.0.0.1");
  EXPECT_EQ(parse_listen_address("[::1]:9000", false).host, "::1");

  EXPECT_THROW(parse_listen_address("0.0.0.0:8088", false), SettingsError);
  EXPECT_THROW(parse_listen_address("192.168.1.5:8088", false), SettingsError);
  const ListenAddress anywhere = parse_listen_address("0.0.0.0:8088", true);
  EXPECT_FALSE(anywhere.loopback);

  // Remote addresses are allowed here, so these throw for their form alone: a missing or empty
  // port, 70000 above the limit of 65535, a name other than localhost, ::1 without its brackets or
  // the colon after them, no host.
  for (const std::string bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:70000", "example.org:80",
                                "[::1]8088", "::1:8088", ":8088"}) {
    EXPECT_THROW(parse_listen_address(bad, true), SettingsError) << bad;
  }
}

TEST(WebAddress, HostHeaderMustBeLocalhostOrAnAddressAtThePagesPort) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:8088", true},
      {"localhost:8088", true},
      {"[::1]:8088", true},
      {"192.168.1.5:8088", true},  // listening there was asked for with --allow-remote
      {"127.0.0.1:8089", false},
      {"127.0.0.1", false},
      {"attacker.example:8088", false},  // a DNS rebinding names its own host
      {"localhost.attacker.example:8088", false},
      {"", false},
  };
  for (const auto& [host, allowed] : cases) {
    EXPECT_EQ(host_header_allowed(host, 8088), allowed) << host;
  }
}

}  // namespace
}  // namespace app::sandbox
