#pragma once

// Where the sandbox's page listens, and which requests may reach it: sans-IO rules, tested alone.

#include <string>
#include <string_view>

namespace app::sandbox {

struct ListenAddress {
  std::string host;  // an IP address, as boost::asio::ip::make_address reads it
  unsigned short port = 0;
  bool loopback = true;
};

// "127.0.0.1:8088", "[::1]:8088", "localhost:8088" (127.0.0.1); port 0 takes a free one. A
// non-loopback address is refused unless `allow_remote`: whoever reaches the page acts as the
// sandbox's users. Throws SettingsError naming --listen.
ListenAddress parse_listen_address(std::string_view text, bool allow_remote);

// Whether a request with this Host header is meant for the page served on `port`. Only
// "localhost" and IP addresses are taken, at that port: a page of another site that a DNS
// rebinding points at 127.0.0.1 still sends its own name, and is refused.
bool host_header_allowed(std::string_view host, unsigned short port);

}  // namespace app::sandbox
