#pragma once

// A Bot API server for the transport tests: plain HTTP on 127.0.0.1 (port chosen by the system),
// answering each request as the test's script says, including broken answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

namespace transport_test {

struct ReceivedRequest {
  std::string target;  // as sent, token included
  std::string method;  // the last path segment
  std::string content_type;
  boost::json::value body;
  std::size_t connection = 0;  // which accepted connection carried it, from 1
};

struct Reply {
  enum class Kind {
    respond,             // a complete answer; the connection stays open
    respond_then_close,  // a complete keep-alive answer, then the server closes the connection
    cut_mid_response,    // the headers and half a body, then the connection is closed
  };
  Kind kind = Kind::respond;
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Reply ok(boost::json::value result);
  static Reply error(int error_code, std::string description,
                     std::optional<int> retry_after = std::nullopt);
  static Reply raw(unsigned status, std::string body);
  static Reply cut();
};

using Script = std::function<boost::asio::awaitable<Reply>(const ReceivedRequest&)>;

class ScriptedServer {
public:
  ScriptedServer(boost::asio::any_io_executor executor, Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
  [[nodiscard]] std::string base_url() const;

  [[nodiscard]] const std::vector<ReceivedRequest>& requests() const noexcept { return requests_; }
  [[nodiscard]] std::size_t count(std::string_view method) const;
  [[nodiscard]] std::size_t connections() const noexcept { return accepted_; }
  // Connections open now (the server has not seen them closed), and the most open at once.
  [[nodiscard]] std::size_t open_connections() const noexcept { return open_; }
  [[nodiscard]] std::size_t peak_open_connections() const noexcept { return peak_open_; }
  [[nodiscard]] std::size_t closed_by_server() const noexcept { return closed_by_server_; }

  // Closes the listening socket and every connection, so the io_context can run out of work.
  void stop();

private:
  boost::asio::awaitable<void> accept_loop();
  boost::asio::awaitable<void> serve(std::shared_ptr<boost::asio::ip::tcp::socket> socket,
                                     std::size_t connection);

  boost::asio::any_io_executor executor_;
  Script script_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::vector<ReceivedRequest> requests_;
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t peak_open_ = 0;
  std::size_t closed_by_server_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A flag coroutines can wait for.
class Event {
public:
  explicit Event(boost::asio::any_io_executor executor);
  void set();
  [[nodiscard]] bool is_set() const noexcept { return set_; }
  boost::asio::awaitable<void> wait();

private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

// Everything logged through spdlog's default logger, at every level, while it lives.
class CapturedLog {
public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::string text() const { return lines_.str(); }

private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream lines_;
};

// Lets other work on the executor run once.
boost::asio::awaitable<void> yield();

// Runs `body` on `io` to its end, then `cleanup` (which stops the servers), then whatever work is
// left, and rethrows what `body` threw. A test that hangs fails after `hang_limit` instead of
// blocking the suite.
void run_to_completion(boost::asio::io_context& io, boost::asio::awaitable<void> body,
                       const std::function<void()>& cleanup,
                       std::chrono::seconds hang_limit = std::chrono::seconds(60));

}  // namespace transport_test
