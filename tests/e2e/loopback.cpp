#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int bound_socket(std::uint16_t port, bool reuse_address) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) fail("socket");
  const int reuse = reuse_address ? 1 : 0;
  const sockaddr_in address = loopback_address(port);
  if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(socket);
    errno = error;
    fail("bind");
  }
  return socket;
}

}  // namespace

HeldPort::HeldPort() {
  // The system picks the port for a first socket; this one binds it by number, which keeps the
  // port when it stops listening (a socket bound to port 0 gives its port back then). Both share
  // it for a moment through SO_REUSEADDR, which stays on, as on any server's socket, so that the
  // connections a stopped child leaves in TIME_WAIT do not keep it from listening again.
  const int probe = bound_socket(0, true);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(probe);
    fail("getsockname");
  }
  port_ = ntohs(address.sin_port);
  try {
    socket_ = bound_socket(port_, true);
  } catch (...) {
    ::close(probe);
    throw;
  }
  ::close(probe);
  listen();
}

HeldPort::~HeldPort() { ::close(socket_); }

void HeldPort::stop_listening() {
  // shutdown() of a listening socket ends its listening and keeps its address.
  ::shutdown(socket_, SHUT_RD);
}

void HeldPort::listen() {
  if (::listen(socket_, SOMAXCONN) != 0) fail("listen");
}

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
  return !error;
}

unsigned post_webhook(std::uint16_t port, const std::string& body,
                      const std::optional<std::string>& secret) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::post, "/hook", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (secret) request.set("X-Telegram-Bot-Api-Secret-Token", *secret);
  request.body() = body;
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response.result_int();
}

HttpAnswer http_get(std::uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(false);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return {.status = response.result_int(), .body = response.body()};
}

}  // namespace e2e
