// The server's life: its TLS settings, the listening socket, accepting connections and the
// shutdown that ends every wait.

#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "report.hpp"

namespace emulator::detail {
namespace asio = boost::asio;
using asio::ip::tcp;

Server::Server(asio::io_context& io, World& world, const EmulatorOptions& options,
               std::function<void()> on_change)
    : io_(io), world_(world), options_(options), on_change_(std::move(on_change)), acceptor_(io),
      webhook_(io, world, options, on_change_) {
  if (options_.tls) {
    tls_context_.emplace(asio::ssl::context::tls_server);
    tls_context_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls_context_->use_certificate_chain(asio::buffer(options_.tls->certificate));
    tls_context_->use_private_key(asio::buffer(options_.tls->private_key), asio::ssl::context::pem);
  }
}

void Server::listen() {
  const tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, because with port 0 in the options the system picks a free one.
  port_ = acceptor_.local_endpoint().port();
  // Cleared before accept_loop() is spawned, whose loop would otherwise end at once; this also
  // lets listen() follow an earlier shutdown().
  stopping_ = false;
  webhook_.resume();
  asio::co_spawn(io_, accept_loop(), report_failure);
}

// Sets the flag first, so that woken coroutines find it when they resume. Closing and cancelling
// only queue the completions: no coroutine runs, and none erases its entry, while the containers
// are being walked. The coroutines remove their own entries as they finish.
void Server::shutdown() {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, socket] : connections_) socket->close(ignored);
  if (poller_ != nullptr) poller_->timer.cancel();
  for (auto& [id, timer] : payment_waiters_) timer->cancel();
  for (auto* timer : pauses_) timer->cancel();
  webhook_.shutdown();
}

asio::awaitable<void> Server::pause(std::chrono::milliseconds duration) {
  // shutdown() has already cancelled the registered timers by now; one started later would keep
  // the io_context busy for its full duration.
  if (stopping_) co_return;
  asio::steady_timer timer(io_, duration);
  pauses_.insert(&timer);
  boost::system::error_code ignored;  // cancelled: the server stops
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The set holds a pointer into this coroutine's frame, so it has to go before the timer does.
  pauses_.erase(&timer);
}

// Cancelling only wakes the waiting poll; get_updates() then checks for itself whether there is
// something to hand out.
void Server::updates_queued() {
  if (poller_ != nullptr) poller_->timer.cancel();
  webhook_.pump();
}

void Server::pre_checkout_answered(const std::string& query_id) {
  // No entry means that no pay_invoice() is waiting for this query, and there is nobody to wake.
  // The answer itself is not passed on here: the waiter reads it from the World.
  if (const auto it = payment_waiters_.find(query_id); it != payment_waiters_.end()) {
    it->second->cancel();
  }
}

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    boost::system::error_code accept_error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    if (accept_error) {
      // A closed acceptor ends the loop. Other errors, such as a client that gave up before it was
      // accepted, do not stop the server from taking the next one.
      if (accept_error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    // As production front ends do (nginx's tcp_nodelay, on by default). Over TLS an answer past
    // 16 KiB leaves as several records, one write each, and Nagle's algorithm would hold each
    // after the first until the client's delayed ACK: up to 40 ms that Telegram does not add.
    boost::system::error_code option_error;  // a socket the client closed already: served as is
    socket.set_option(tcp::no_delay(true), option_error);
    // Spawned, not awaited, so that a slow client or a long poll does not hold up the next accept.
    // The socket moves into the new coroutine, which owns it from here.
    asio::co_spawn(io_, serve(std::move(socket)), report_failure);
  }
}

}  // namespace emulator::detail
