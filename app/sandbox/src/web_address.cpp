#include "web_address.hpp"

#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "app/host_port.hpp"
#include "app/settings.hpp"

namespace app::sandbox {

namespace {

std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text, bool allow_remote) {
  const std::optional<HostPort> parts = split_host_port(text);
  if (!parts) {
    throw SettingsError(fmt::format("--listen {}: expected HOST:PORT, e.g. 127.0.0.1:8088", text));
  }
  const auto address =
      parts->host == "localhost" ? ip_address("127.0.0.1") : ip_address(parts->host);
  if (!address) {
    throw SettingsError(
        fmt::format("--listen {}: {} is not an IP address (or localhost)", text, parts->host));
  }
  if (!address->is_loopback() && !allow_remote) {
    throw SettingsError(fmt::format(
        "--listen {}: not a loopback address; whoever reaches the page acts as the sandbox's "
        "users, so say --allow-remote to serve it there all the same",
        text));
  }
  return {.host = address->to_string(), .port = parts->port, .loopback = address->is_loopback()};
}

bool host_header_allowed(std::string_view host, unsigned short port) {
  const std::optional<HostPort> parts = split_host_port(host);
  if (!parts || parts->port != port) return false;
  return parts->host == "localhost" || ip_address(parts->host).has_value();
}

}  // namespace app::sandbox
