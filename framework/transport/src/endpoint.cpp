#include "endpoint.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "framework/errors.hpp"

namespace framework::transport::detail {

namespace {

bool is_loopback_name(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host.ends_with(".localhost");
}

}  // namespace

Endpoint parse_base_url(const std::string& base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) throw Error(fmt::format("the Bot API base URL '{}' is not a URL", base_url));
  const auto& url = *parsed;
  Endpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::https) {
    endpoint.tls = true;
  } else if (url.scheme_id() == boost::urls::scheme::http) {
    endpoint.tls = false;
  } else {
    throw Error(fmt::format("the Bot API base URL '{}' is neither https nor http", base_url));
  }
  if (url.has_query() || url.has_fragment() || url.has_userinfo()) {
    throw Error(fmt::format("the Bot API base URL '{}' must be scheme, host, port and path only",
                            base_url));
  }

  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      endpoint.host = url.host_ipv4_address().to_string();
      loopback = url.host_ipv4_address().to_bytes()[0] == 127;
      break;
    case boost::urls::host_type::ipv6:
      endpoint.host = url.host_ipv6_address().to_string();
      loopback = url.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host();
      loopback = is_loopback_name(endpoint.host);
      break;
    default: endpoint.host.clear();
  }
  if (endpoint.host.empty()) {
    throw Error(fmt::format("the Bot API base URL '{}' has no usable host", base_url));
  }
  if (!endpoint.tls && !loopback) {
    throw Error(fmt::format(
        "refusing plain http to '{}': the bot token would travel unencrypted; use https",
        endpoint.host));
  }
  endpoint.port = url.has_port() ? std::string(url.port()) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(url.encoded_host_and_port());
  endpoint.base_path = std::string(url.encoded_path());
  while (!endpoint.base_path.empty() && endpoint.base_path.back() == '/') {
    endpoint.base_path.pop_back();
  }
  return endpoint;
}

}  // namespace framework::transport::detail
