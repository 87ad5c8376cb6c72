#pragma once

// The Connection over a Beast stream, plain or TLS: one code path for both.

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "connection.hpp"
#include "transport_failure.hpp"

namespace framework::transport::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

template <class Stream>
class StreamConnection final : public Connection {
public:
  template <class... Args>
  explicit StreamConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {
    // Beast reads at most what the buffer has room for, and at least 512 bytes: with room for a
    // whole answer from the start, an answer that has arrived is taken in one read.
    buffer_.reserve(kAnswerRoom);
  }

  Stream& stream() noexcept { return stream_; }

  asio::awaitable<Response> exchange(const Request& request, Clock::duration timeout,
                                     std::string_view where) override {
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    beast::error_code write_error;
    tcp_layer.expires_after(timeout);
    co_await http::async_write(stream_, request,
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error) fail(write_error, "sending the request", where, true);

    http::response_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    beast::error_code read_error;
    tcp_layer.expires_after(timeout);
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) fail(read_error, "reading the response", where, true);
    tcp_layer.expires_never();
    co_return parser.release();
  }

  [[nodiscard]] bool still_open() const override {
    const auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open() || buffer_.size() != 0) return false;
    char byte = 0;
    const auto peeked =
        ::recv(const_cast<tcp::socket&>(socket).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

private:
  static constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
  static constexpr std::size_t kAnswerRoom = 4096;
  Stream stream_;
  beast::flat_buffer buffer_;
};

// Connects `stream` to the first of `addresses` that answers, within `timeout`.
asio::awaitable<void> connect(beast::tcp_stream& stream,
                              const tcp::resolver::results_type& addresses,
                              std::chrono::milliseconds timeout, std::string_view where);

// The TLS half of open_connection(), compiled apart from the plain one.
asio::awaitable<std::unique_ptr<Connection>> open_tls_connection(
    const asio::any_io_executor& executor, asio::ssl::context& tls_context, const std::string& host,
    const tcp::resolver::results_type& addresses, std::chrono::milliseconds connect_timeout,
    std::string_view where);

}  // namespace framework::transport::detail
