#include "connection.hpp"

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "stream_connection.hpp"
#include "transport_failure.hpp"

namespace framework::transport::detail {

using PlainConnection = StreamConnection<beast::tcp_stream>;

asio::awaitable<void> connect(beast::tcp_stream& stream,
                              const tcp::resolver::results_type& addresses,
                              std::chrono::milliseconds timeout, std::string_view where) {
  beast::error_code connect_error;
  stream.expires_after(timeout);
  co_await stream.async_connect(addresses,
                                asio::redirect_error(asio::use_awaitable, connect_error));
  if (connect_error) fail(connect_error, "connecting", where, false);
  stream.socket().set_option(tcp::no_delay(true), connect_error);
}

asio::awaitable<std::unique_ptr<Connection>> open_connection(
    const asio::any_io_executor& executor, const Endpoint& endpoint,
    asio::ssl::context* tls_context, std::chrono::milliseconds connect_timeout,
    std::string_view request) {
  // The host and port tried, in every failure: the first thing to check when none works.
  const std::string where = fmt::format("{} to {}:{}", request, endpoint.host, endpoint.port);
  tcp::resolver resolver(executor);
  beast::error_code resolve_error;
  const auto addresses = co_await resolver.async_resolve(
      endpoint.host, endpoint.port, asio::redirect_error(asio::use_awaitable, resolve_error));
  if (resolve_error) fail(resolve_error, "resolving the host", where, false);

  if (tls_context != nullptr) {
    co_return co_await open_tls_connection(executor, *tls_context, endpoint.host, addresses,
                                           connect_timeout, where);
  }
  auto connection = std::make_unique<PlainConnection>(executor);
  co_await connect(connection->stream(), addresses, connect_timeout, where);
  co_return std::move(connection);
}

}  // namespace framework::transport::detail
