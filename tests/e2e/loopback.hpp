#pragma once

// Loopback plumbing for the end-to-end tests: a free port for a bot to listen on, whether
// something accepts on a port, a webhook post made by hand, and a GET.

#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

// A port nobody listens on now.
std::uint16_t free_port();
// Whether something accepts connections on the loopback `port` now.
bool accepts_connections(std::uint16_t port);
// Posts `body` to http://127.0.0.1:PORT/hook as a webhook delivery, with `secret` in Telegram's
// header when given; gives the answer's status.
unsigned post_webhook(std::uint16_t port, const std::string& body,
                      const std::optional<std::string>& secret);

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};
// GET http://127.0.0.1:PORT{target}.
HttpAnswer http_get(std::uint16_t port, const std::string& target);

}  // namespace e2e
