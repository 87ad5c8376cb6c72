#pragma once

// A TCP proxy on 127.0.0.1 in front of a real server, for tests that need the server to go away,
// hang or come back while the client under test is connected: it can hold what clients send
// (a server that stopped answering), cut every connection (a server that died or a network that
// failed), and refuse new ones until started again on the same port (a server that is down).
// Runs on the test's event loop.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace host::testing {

class TcpProxy {
public:
  TcpProxy(boost::asio::any_io_executor executor, boost::asio::ip::tcp::endpoint upstream);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  // What clients send from now on is kept instead of passed on, until release().
  void hold();
  void release();
  // The bytes kept by hold() and not passed on yet.
  [[nodiscard]] std::size_t held_bytes() const;
  // Closes every connection through the proxy; new ones are still accepted.
  void cut();
  // Cuts, and refuses connections until start() (on the same port).
  void stop();
  void start();

  // PostgreSQL: once a client has sent `marker` (a piece of SQL) on a connection, the next
  // COMMIT it sends there is passed on, and its answer is kept from the client, whose connection
  // is then cut: the transaction committed, and the client cannot know it. Once.
  void lose_commit_answer_after(std::string marker);
  [[nodiscard]] bool commit_answer_lost() const noexcept { return lost_commit_->lost; }

private:
  struct Session;
  void accept();

  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp::endpoint upstream_;
  std::uint16_t port_ = 0;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::list<std::shared_ptr<Session>> sessions_;
  std::shared_ptr<bool> held_ = std::make_shared<bool>(false);
  struct LostCommit {
    std::string marker;  // empty: not armed
    bool lost = false;
  };
  std::shared_ptr<LostCommit> lost_commit_ = std::make_shared<LostCommit>();
};

}  // namespace host::testing
