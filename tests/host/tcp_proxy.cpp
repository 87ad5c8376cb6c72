#include "tcp_proxy.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace host::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// One client's connection and the proxy's connection to the server for it.
struct TcpProxy::Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket accepted, const asio::any_io_executor& executor, std::shared_ptr<bool> held,
          std::shared_ptr<LostCommit> lost_commit)
      : client(std::move(accepted)), server(executor), held(std::move(held)),
        lost_commit(std::move(lost_commit)) {}

  // Watches what the client sends for the marker and, after it, a COMMIT (the simple query
  // "COMMIT" that ends a transaction).
  void watch(std::string_view sent) {
    if (lost_commit->marker.empty() || lost_commit->lost) return;
    if (!marked) marked = sent.find(lost_commit->marker) != std::string_view::npos;
    if (marked && sent.find("COMMIT") != std::string_view::npos) {
      lose_next_answer = true;
      lost_commit->marker.clear();
    }
  }

  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }

  // Passes on what the client sent, unless held.
  void flush() {
    if (writing || pending.empty() || *held) return;
    writing = true;
    asio::co_spawn(client.get_executor(), write_pending(shared_from_this()), asio::detached);
  }

  static asio::awaitable<void> write_pending(std::shared_ptr<Session> self) {
    try {
      while (!self->pending.empty() && !*self->held) {
        const std::string chunk = std::move(self->pending);
        self->pending.clear();
        co_await asio::async_write(self->server, asio::buffer(chunk), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      self->close();
    }
    self->writing = false;
  }

  static asio::awaitable<void> from_client(std::shared_ptr<Session> self) {
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        const std::size_t got =
            co_await self->client.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        self->watch(std::string_view(buffer.data(), got));
        self->pending.append(buffer.data(), got);
        self->flush();
      }
    } catch (const std::exception&) {
      self->close();
    }
  }

  static asio::awaitable<void> from_server(std::shared_ptr<Session> self) {
    std::array<char, 16384> buffer{};
    try {
      for (;;) {
        const std::size_t got =
            co_await self->server.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        // The client waits for each answer before it sends more, so what comes after its COMMIT
        // is the COMMIT's answer.
        if (self->lose_next_answer) {
          self->lost_commit->lost = true;
          self->close();
          co_return;
        }
        co_await asio::async_write(self->client, asio::buffer(buffer.data(), got),
                                   asio::use_awaitable);
      }
    } catch (const std::exception&) {
      self->close();
    }
  }

  tcp::socket client;
  tcp::socket server;
  std::shared_ptr<bool> held;
  std::shared_ptr<LostCommit> lost_commit;
  bool marked = false;
  bool lose_next_answer = false;
  std::string pending;
  bool writing = false;
};

TcpProxy::TcpProxy(asio::any_io_executor executor, tcp::endpoint upstream)
    : executor_(std::move(executor)), upstream_(std::move(upstream)) {
  start();
}

TcpProxy::~TcpProxy() { stop(); }

void TcpProxy::start() {
  if (acceptor_) return;
  acceptor_ = std::make_unique<tcp::acceptor>(executor_);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
  acceptor_->open(endpoint.protocol());
  acceptor_->set_option(tcp::acceptor::reuse_address(true));
  acceptor_->bind(endpoint);
  acceptor_->listen();
  port_ = acceptor_->local_endpoint().port();
  accept();
}

void TcpProxy::accept() {
  acceptor_->async_accept([this](const boost::system::error_code& error, tcp::socket client) {
    if (error) return;  // stopped
    auto session = std::make_shared<Session>(std::move(client), executor_, held_, lost_commit_);
    boost::system::error_code refused;
    session->server.connect(upstream_, refused);
    if (refused) {
      session->close();
    } else {
      sessions_.push_back(session);
      asio::co_spawn(executor_, Session::from_client(session), asio::detached);
      asio::co_spawn(executor_, Session::from_server(session), asio::detached);
    }
    accept();
  });
}

void TcpProxy::hold() { *held_ = true; }

void TcpProxy::lose_commit_answer_after(std::string marker) {
  *lost_commit_ = LostCommit{.marker = std::move(marker)};
}

void TcpProxy::release() {
  *held_ = false;
  for (const auto& session : sessions_) session->flush();
}

std::size_t TcpProxy::held_bytes() const {
  std::size_t bytes = 0;
  for (const auto& session : sessions_) bytes += session->pending.size();
  return bytes;
}

void TcpProxy::cut() {
  for (const auto& session : sessions_) session->close();
  sessions_.clear();
}

void TcpProxy::stop() {
  cut();
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  acceptor_.reset();
}

}  // namespace host::testing
