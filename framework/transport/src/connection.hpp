#pragma once

// A keep-alive connection to the Bot API, and how one is opened.

#include <chrono>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "endpoint.hpp"

namespace framework::transport::detail {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// One keep-alive connection over a plain or TLS stream.
class Connection {
public:
  virtual ~Connection() = default;
  // Sends the request and reads its response, each step within `timeout`.
  virtual boost::asio::awaitable<Response> exchange(const Request& request,
                                                    std::chrono::steady_clock::duration timeout,
                                                    std::string_view where) = 0;
  // False when the server closed the connection (or sent something unasked) while it was idle:
  // writing a request into it would fail after the request may have left.
  [[nodiscard]] virtual bool still_open() const = 0;
};

// A new connection to `endpoint`: resolved, connected, and with `tls_context` (an https
// endpoint) the handshake done with the certificate checked for the endpoint's host. Each step
// within `connect_timeout`; TransportFailure (the request not sent) when one fails, naming
// `request` ("POST /bot<redacted>/getMe") and the host and port tried.
boost::asio::awaitable<std::unique_ptr<Connection>> open_connection(
    const boost::asio::any_io_executor& executor, const Endpoint& endpoint,
    boost::asio::ssl::context* tls_context, std::chrono::milliseconds connect_timeout,
    std::string_view request);

}  // namespace framework::transport::detail
