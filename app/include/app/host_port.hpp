#pragma once

// "HOST:PORT" as every listening address of the program is written (WEBHOOK_LISTEN,
// METRICS_LISTEN, the web sandbox's --listen): an IPv6 host in brackets ("[::1]:8443"), the port
// in decimal digits. The callers check the host and the port's range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct HostPort {
  std::string host;  // the brackets of an IPv6 address removed
  std::uint16_t port = 0;
};

// Nothing for a text without a port, a port that is not a number up to 65535, and an IPv6
// address without brackets (where its last group would be taken for the port).
std::optional<HostPort> split_host_port(std::string_view text);

}  // namespace app
