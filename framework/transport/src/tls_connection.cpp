// The connection over TLS, apart from the plain one: the SSL stream's code is the heaviest part of
// the client to compile.

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "stream_connection.hpp"

namespace framework::transport::detail {

namespace ssl = asio::ssl;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

asio::awaitable<std::unique_ptr<Connection>> open_tls_connection(
    const asio::any_io_executor& executor, ssl::context& tls_context, const std::string& host,
    const tcp::resolver::results_type& addresses, std::chrono::milliseconds connect_timeout,
    std::string_view where) {
  auto connection = std::make_unique<TlsConnection>(executor, tls_context);
  auto& stream = connection->stream();
  boost::system::error_code address_error;
  asio::ip::make_address(host, address_error);
  // SNI carries host names only, never an address.
  if (address_error && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) {
    throw TransportFailure(fmt::format("POST {} failed: cannot set the TLS server name", where),
                           false);
  }
  stream.set_verify_mode(ssl::verify_peer);
  stream.set_verify_callback(ssl::host_name_verification(host));
  co_await connect(beast::get_lowest_layer(stream), addresses, connect_timeout, where);

  beast::error_code handshake_error;
  beast::get_lowest_layer(stream).expires_after(connect_timeout);
  co_await stream.async_handshake(ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, handshake_error));
  if (handshake_error) fail(handshake_error, "performing the TLS handshake", where, false);
  co_return std::move(connection);
}

}  // namespace framework::transport::detail
