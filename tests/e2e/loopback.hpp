#pragma once

// Loopback plumbing for the end-to-end tests: a free port for a bot to listen on, whether
// something accepts on a port, a webhook post made by hand, and a GET.

#include <cstdint>
#include <optional>
#include <string>

namespace e2e {

// A port nobody listens on now.
std::uint16_t free_port();

// A loopback port the test holds for a child process to listen on: the socket is bound and
// listening here, and handed to the child (ChildProcess's handed_socket, nginx's NGINX=), so that
// no other process can take the port, not even between two runs of the child. While no child
// runs, stop_listening() makes the port refuse connections, as one nobody listens on does.
class HeldPort {
public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  // The listening socket, for a child to be handed.
  [[nodiscard]] int socket() const noexcept { return socket_; }
  // Connections are refused, and the ones waiting to be accepted reset, until listen().
  void stop_listening();
  void listen();

private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};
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
