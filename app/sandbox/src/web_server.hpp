#pragma once

// The HTTP side of `stars-bot sandbox --web`: the page, its JSON actions and a stream of
// server-sent events, over Beast. A thread per connection, since what a request does blocks: the
// emulator's calls wait for their outcome, and a payment waits for the bot's pre-checkout
// answer; a thread each keeps the other users' chats live meanwhile. For a handful of local
// connections that is simple and cheap, within limits: a page reachable from a network (or a
// runaway script) must not make the server start a thread per connection without end, hold
// every place with connections that never ask for anything, or spin on a failing accept.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web_address.hpp"
#include "web_chats.hpp"

namespace app::sandbox {

struct WebServerLimits {
  // Connections served at once, a thread each. At the limit the server accepts no more until one
  // ends; the system queues the next ones meanwhile. A browser opens about six per page.
  std::size_t max_connections = 64;
  // A connection that has sent no whole request this long after it came or after its last
  // answer is closed. A page's event stream is busy, not waiting, and is kept.
  std::chrono::milliseconds request_wait{15'000};
};

class WebServer {
public:
  // Binds at once; throws std::system_error when the address is taken.
  WebServer(WebChats& chats, const ListenAddress& address, WebServerLimits limits = {});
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
    // steady_clock ticks since when it waits for a request; 0 while it handles or streams one.
    std::atomic<std::int64_t> waiting_since{0};
  };

  void accept_loop();
  // Waits up to `wait` for the listener to have a connection ready; false on a timeout or a stop.
  bool listener_ready(std::chrono::milliseconds wait);
  // Waits up to `wait` for fewer than max_connections to be open; false if still full.
  bool room_for_one_more(std::chrono::milliseconds wait);
  void serve(boost::asio::ip::tcp::socket socket, Connection& connection);
  // Joins the threads of ended connections and closes those that waited too long for a request.
  // With mutex_ held.
  void tidy_connections();

  WebChats& chats_;
  WebServerLimits limits_;
  boost::asio::io_context context_;  // owns the sockets; every operation on them is synchronous
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;  // a connection ended, or the server stops
  std::list<Connection> connections_;
  std::thread accept_thread_;
};

}  // namespace app::sandbox
