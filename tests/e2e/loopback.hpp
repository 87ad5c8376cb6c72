#pragma once

// Loopback plumbing for the end-to-end tests: a free port for a bot to listen on, whether
// something accepts on a port, and a webhook post made by hand.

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

}  // namespace e2e
