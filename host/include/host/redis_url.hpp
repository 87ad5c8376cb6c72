#pragma once

// Where the Redis server of the conversations is and how to log in to it, read from a URL:
// redis://[[user]:password@]host[:port][/db].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

struct RedisAddress {
  std::string host;  // a name, or an IPv4 or IPv6 address (without brackets)
  std::uint16_t port = 6379;
  int database = 0;
  // Sent with AUTH once connected: the password alone, or a user of Redis's ACLs with it.
  std::optional<std::string> user;
  std::optional<std::string> password;  // secret: never logged nor put in an error text

  // redis://host:port/db, with the user when there is one but never the password: what a log
  // line or an error may show.
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const RedisAddress&, const RedisAddress&) = default;
};

// Reads the URL; framework::Error with what is wrong otherwise. The error text never repeats the
// URL, which may carry the password.
RedisAddress parse_redis_url(std::string_view url);

}  // namespace host
