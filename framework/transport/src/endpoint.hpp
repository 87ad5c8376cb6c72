#pragma once

// Where the Bot API is: the base URL read once into what a connection and a request need.

#include <string>

namespace framework::transport::detail {

struct Endpoint {
  bool tls = true;
  std::string host;  // for the resolver, SNI and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as the URL spells it
  std::string base_path;    // without a trailing '/'
};

// Throws framework::Error for a URL that is not http(s), has more than scheme, host, port and
// path, or is plain http to a host that is not this machine (the token would travel in clear).
Endpoint parse_base_url(const std::string& base_url);

}  // namespace framework::transport::detail
