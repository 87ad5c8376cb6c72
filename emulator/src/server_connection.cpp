// One connection of the server: the TLS handshake when serving HTTPS, then its requests read
// and answered in turn.

#include "server.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace emulator::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;
// A client that connects and never completes the handshake is let go after this.
constexpr std::chrono::seconds kHandshakeTimeout{10};

}  // namespace

asio::awaitable<void> Server::serve(tcp::socket socket) {
  const auto connection_id = ++next_connection_id_;
  if (!tls_context_) {
    beast::tcp_stream stream(std::move(socket));
    connections_.emplace(connection_id, &stream.socket());
    co_await serve_requests(stream);
    connections_.erase(connection_id);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_context_);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  connections_.emplace(connection_id, &tcp_layer.socket());
  boost::system::error_code handshake_error;  // a client that does not trust us, or not TLS
  tcp_layer.expires_after(kHandshakeTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, handshake_error));
  tcp_layer.expires_never();
  if (!handshake_error) co_await serve_requests(stream);
  connections_.erase(connection_id);
}

template <class Stream>
asio::awaitable<void> Server::serve_requests(Stream& stream) {
  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code header_error;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, header_error));
    if (header_error) break;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // curl asks before sending a larger body, and would otherwise wait a second.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      boost::system::error_code continue_error;
      co_await http::async_write(stream, go_on,
                                 asio::redirect_error(asio::use_awaitable, continue_error));
      if (continue_error) break;
    }
    boost::system::error_code read_error;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) break;
    const Request request = parser.release();

    Reply reply = co_await route(request);
    on_change_();
    if (reply.drop_connection || stopping_) break;
    reply.response.version(request.version());
    reply.response.keep_alive(request.keep_alive());
    reply.response.prepare_payload();
    boost::system::error_code write_error;
    co_await http::async_write(stream, reply.response,
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error || !reply.response.keep_alive()) break;
  }
  // Over TLS too without a close_notify: a client reads only while it awaits an answer, and
  // takes the connection as closed either way.
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace emulator::detail
