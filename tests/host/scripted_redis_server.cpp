#include "scripted_redis_server.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace host::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The number after the type byte at `position`, up to CRLF; none when the line is not all there.
std::optional<long> read_line_number(const std::string& buffer, std::size_t& position, char type) {
  const std::size_t end = buffer.find("\r\n", position);
  if (end == std::string::npos) return std::nullopt;
  if (buffer[position] != type) throw std::runtime_error("not a RESP command");
  long number = 0;
  std::from_chars(buffer.data() + position + 1, buffer.data() + end, number);
  position = end + 2;
  return number;
}

asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<RedisScript> script) {
  std::array<char, 16384> chunk{};
  std::string received;
  try {
    for (;;) {
      const std::size_t got =
          co_await client.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      received.append(chunk.data(), got);
      std::string answers;
      for (const RedisCommand& command : take_commands(received)) {
        if (auto answer = (*script)(command)) answers += *answer;
      }
      if (!answers.empty())
        co_await asio::async_write(client, asio::buffer(answers), asio::use_awaitable);
    }
  } catch (const std::exception&) {
    // The client left.
  }
}

}  // namespace

std::vector<RedisCommand> take_commands(std::string& buffer) {
  std::vector<RedisCommand> commands;
  std::size_t consumed = 0;
  for (;;) {
    std::size_t position = consumed;
    if (position >= buffer.size()) break;
    const auto count = read_line_number(buffer, position, '*');
    if (!count) break;
    RedisCommand command;
    bool complete = true;
    for (long i = 0; i < *count; ++i) {
      const auto length =
          position < buffer.size() ? read_line_number(buffer, position, '$') : std::nullopt;
      if (!length || position + static_cast<std::size_t>(*length) + 2 > buffer.size()) {
        complete = false;
        break;
      }
      command.push_back(buffer.substr(position, static_cast<std::size_t>(*length)));
      position += static_cast<std::size_t>(*length) + 2;
    }
    if (!complete) break;
    commands.push_back(std::move(command));
    consumed = position;
  }
  buffer.erase(0, consumed);
  return commands;
}

ScriptedRedisServer::ScriptedRedisServer(asio::any_io_executor executor, RedisScript script)
    : acceptor_(executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      script_(std::make_shared<RedisScript>(std::move(script))) {
  accept();
}

ScriptedRedisServer::~ScriptedRedisServer() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

std::string ScriptedRedisServer::url() const {
  return fmt::format("redis://127.0.0.1:{}/0", port_);
}

void ScriptedRedisServer::accept() {
  acceptor_.async_accept([this](const boost::system::error_code& error, tcp::socket client) {
    if (error) return;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(client), script_), asio::detached);
    accept();
  });
}

}  // namespace host::testing
