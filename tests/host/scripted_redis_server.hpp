#pragma once

// A stand-in Redis server on 127.0.0.1 for the replies a real one gives only in states a shared
// test server cannot be put in (out of memory, loading, a read-only replica): each command it
// reads is answered with what the test's script returns for it, raw RESP, or not at all. Runs on
// the test's event loop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace host::testing {

using RedisCommand = std::vector<std::string>;
// The RESP text to answer `command` with ("+OK\r\n", "-LOADING ...\r\n"); none: no answer.
using RedisScript = std::function<std::optional<std::string>(const RedisCommand& command)>;

class ScriptedRedisServer {
public:
  ScriptedRedisServer(boost::asio::any_io_executor executor, RedisScript script);
  ~ScriptedRedisServer();
  ScriptedRedisServer(const ScriptedRedisServer&) = delete;
  ScriptedRedisServer& operator=(const ScriptedRedisServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string url() const;

private:
  void accept();

  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::shared_ptr<RedisScript> script_;
};

// The commands complete at the front of `buffer` (RESP arrays of bulk strings, as clients send
// them), removed from it; an incomplete one stays for more bytes.
std::vector<RedisCommand> take_commands(std::string& buffer);

}  // namespace host::testing
