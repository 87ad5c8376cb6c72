#include "host/redis_url.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "framework/errors.hpp"

namespace host {

namespace {

std::string lowercase(std::string_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

template <class Number>
std::optional<Number> whole_number(std::string_view text) {
  Number number{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

std::string RedisAddress::describe() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  const std::string shown_host = ipv6 ? fmt::format("[{}]", host) : host;
  const std::string shown_user = user ? fmt::format("{}@", *user) : std::string();
  return fmt::format("redis://{}{}:{}/{}", shown_user, shown_host, port, database);
}

RedisAddress parse_redis_url(std::string_view text) {
  const auto bad = [](std::string_view why) {
    return framework::Error(
        fmt::format("the Redis URL {} (redis://[[user]:password@]host[:port][/db])", why));
  };
  const auto parsed = boost::urls::parse_uri(text);
  if (!parsed) throw bad("cannot be read");
  const boost::urls::url_view& url = *parsed;

  const std::string scheme = lowercase(url.scheme());
  if (scheme == "rediss") throw bad("asks for TLS (rediss://), which this client does not speak");
  if (scheme != "redis") throw bad("must start with redis://");
  // Boost.URL 1.81 reads "redis://h:6379.example.org" as the port "6379.example.org" and
  // "redis://127.0.0.1.example.org" as the host 127.0.0.1 followed by a path: a path that does not
  // start with '/' means the host was longer.
  if (!url.encoded_path().empty() && !url.encoded_path().starts_with('/'))
    throw bad("has a bad host");
  if (url.has_query() || url.has_fragment())
    throw bad("has a query or fragment, which is not understood");

  RedisAddress address;
  address.host = url.host_address();
  if (address.host.empty()) throw bad("names no host");
  if (url.has_port()) {
    const auto port = whole_number<unsigned>(url.port());
    if (!port || *port == 0 || *port > std::numeric_limits<std::uint16_t>::max()) {
      throw bad("has a port that is not a number from 1 to 65535");
    }
    address.port = static_cast<std::uint16_t>(*port);
  }

  if (url.has_password()) {
    address.password = url.password();
    if (!url.user().empty()) address.user = url.user();
  } else if (url.has_userinfo()) {
    throw bad("names a user without a password (redis://user:password@host)");
  }

  std::string_view path = url.encoded_path();
  if (path.starts_with('/')) path.remove_prefix(1);
  if (!path.empty()) {
    const auto database = whole_number<int>(path);
    if (!database || *database < 0)
      throw bad("has a database that is not a whole number (/0, /1, ...)");
    address.database = *database;
  }
  return address;
}

}  // namespace host
