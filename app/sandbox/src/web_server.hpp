#pragma once

// The HTTP side of `stars-bot sandbox --web`: the page, its JSON actions and a stream of
// server-sent events, over Beast. A thread per connection, since what a request does blocks: the
// emulator's calls wait for their outcome, and a payment waits for the bot's pre-checkout
// answer; a thread each keeps the other users' chats live meanwhile. For a handful of local
// connections that is simple and cheap.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web_address.hpp"
#include "web_chats.hpp"

namespace app::sandbox {

class WebServer {
public:
  // Binds at once; throws std::system_error when the address is taken.
  WebServer(WebChats& chats, const ListenAddress& address);
  ~WebServer() { stop(); }
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }

  void start();
  // Closes the listener and every connection, and joins their threads.
  void stop();

private:
  struct Connection {
    std::thread thread;
    int descriptor = -1;  // -1 once the thread has closed it
    std::atomic<bool> done{false};
  };

  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket, Connection& connection);
  void reap_finished();

  WebChats& chats_;
  boost::asio::io_context context_;  // owns the sockets; every operation on them is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace app::sandbox
