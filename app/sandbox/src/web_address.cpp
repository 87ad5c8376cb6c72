#include "web_address.hpp"

#include <charconv>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "app/settings.hpp"

namespace app::sandbox {

namespace {

struct HostAndPort {
  std::string_view host;  // brackets of an IPv6 address removed
  std::string_view port;
};

std::optional<HostAndPort> split_host_port(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return HostAndPort{text.substr(1, close - 1), text.substr(close + 2)};
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || text.find(':') != colon) return std::nullopt;
  return HostAndPort{text.substr(0, colon), text.substr(colon + 1)};
}

std::optional<unsigned short> parse_port(std::string_view text) {
  unsigned short port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return port;
}

std::optional<boost::asio::ip::address> ip_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text, bool allow_remote) {
  const auto parts = split_host_port(text);
  const auto port = parts ? parse_port(parts->port) : std::nullopt;
  if (!parts || !port) {
    throw SettingsError(fmt::format("--listen {}: expected HOST:PORT, e.g. 127.0.0.1:8088", text));
  }
  const auto address = parts->host == "localhost" ? ip_address("127.0.0.1") : ip_address(parts->host);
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
  return {.host = address->to_string(), .port = *port, .loopback = address->is_loopback()};
}

bool host_header_allowed(std::string_view host, unsigned short port) {
  const auto parts = split_host_port(host);
  if (!parts || parse_port(parts->port) != port) return false;
  return parts->host == "localhost" || ip_address(parts->host).has_value();
}

}  // namespace app::sandbox
