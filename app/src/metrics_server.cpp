#include "metrics_server.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/host_port.hpp"
#include "framework/errors.hpp"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper or a health probe keeps one connection or two; past this many, a new connection
// pushes out one that is waiting for a request (or is itself closed when none is), so that a
// flood cannot take the bot's open files nor keep a probe out.
constexpr std::size_t kMaxConnections = 16;
// How long a connection may take to send a request, or stay idle between two.
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024;

tcp::endpoint listen_endpoint(const asio::any_io_executor& executor, const std::string& listen) {
  const std::optional<HostPort> split = split_host_port(listen);
  if (!split) throw framework::Error("METRICS_LISTEN must be HOST:PORT");
  const std::string& host = split->host;
  const std::uint16_t port = split->port;
  boost::system::error_code address_error;
  const auto address = asio::ip::make_address(host, address_error);
  if (!address_error) return {address, port};
  tcp::resolver resolver(executor);
  boost::system::error_code resolve_error;
  const auto results =
      resolver.resolve(host, std::to_string(port), tcp::resolver::passive, resolve_error);
  if (resolve_error || results.empty()) {
    throw framework::Error(fmt::format("METRICS_LISTEN: cannot resolve '{}': {}", host,
                                       resolve_error ? resolve_error.message() : "no address"));
  }
  return results.begin()->endpoint();
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

class MetricsServer::Impl {
public:
  Impl(asio::any_io_executor executor, const std::string& listen, Routes routes)
      : executor_(std::move(executor)), routes_(std::move(routes)), acceptor_(executor_),
        wake_(executor_) {
    const tcp::endpoint endpoint = listen_endpoint(executor_, listen);
    boost::system::error_code bind_error;
    acceptor_.open(endpoint.protocol(), bind_error);
    if (!bind_error) acceptor_.set_option(tcp::acceptor::reuse_address(true), bind_error);
    if (!bind_error) acceptor_.bind(endpoint, bind_error);
    if (!bind_error) acceptor_.listen(asio::socket_base::max_listen_connections, bind_error);
    if (bind_error) {
      throw framework::Error(
          fmt::format("METRICS_LISTEN: cannot listen on {}: {}", listen, bind_error.message()));
    }
    port_ = acceptor_.local_endpoint().port();
    address_ = endpoint.address().to_string();
  }

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  asio::awaitable<void> run() {
    spdlog::info("Serving /metrics and /healthz on {}:{}", address_, port_);
    while (!stop_requested_) {
      boost::system::error_code accept_error;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
      if (stop_requested_) break;
      if (accept_error) {
        // Out of descriptors, say: a pause rather than a spin.
        spdlog::warn("Accepting a metrics connection failed: {}", accept_error.message());
        asio::steady_timer pause(executor_, std::chrono::milliseconds(100));
        boost::system::error_code paused;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, paused));
        continue;
      }
      if (!make_room()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      start(std::move(socket));
    }
    while (!connections_.empty()) {
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code woken;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
  }

  void stop() {
    if (stop_requested_) return;
    stop_requested_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& [id, connection] : connections_) connection->stream.close();
  }

private:
  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool waiting = true;   // for a request: nothing is lost when it is closed
    bool asked = false;    // has sent a request: a scraper's or a probe's
    bool evicted = false;  // closed to make room, its coroutine not yet finished
  };

  // At the cap, closes the connection that has waited longest for its first request, else the
  // one idle longest between two: only a connection in the middle of a request is kept for sure,
  // so silent or trickling clients cannot hold every slot and blind /healthz.
  bool make_room() {
    if (connections_.size() - evicted_ < kMaxConnections) return true;
    std::shared_ptr<Connection> victim;
    for (const auto& [id, connection] : connections_) {
      if (connection->evicted || !connection->waiting) continue;
      if (!connection->asked) {
        victim = connection;
        break;
      }
      if (!victim) victim = connection;
    }
    if (!victim) return false;
    victim->evicted = true;
    ++evicted_;
    boost::system::error_code ignored;
    victim->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    victim->stream.close();
    return true;
  }

  void start(tcp::socket socket) {
    const std::uint64_t id = next_id_++;
    auto connection = std::make_shared<Connection>(std::move(socket));
    connections_.emplace(id, connection);
    asio::co_spawn(executor_, serve(connection), [this, id](std::exception_ptr error) {
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& failure) {
          spdlog::warn("A metrics connection failed: {}", failure.what());
        }
      }
      if (const auto found = connections_.find(id); found != connections_.end()) {
        if (found->second->evicted) --evicted_;
        connections_.erase(found);
      }
      wake_.cancel();
    });
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    beast::tcp_stream* const stream = &connection->stream;
    beast::flat_buffer buffer;
    while (!stop_requested_) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kBodyLimit);
      connection->waiting = true;
      stream->expires_after(kRequestTimeout);
      boost::system::error_code read_error;
      co_await http::async_read(*stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, read_error));
      if (read_error || connection->evicted) break;
      connection->waiting = false;
      connection->asked = true;
      const http::request<http::string_body> request = parser.release();

      HttpReply reply;
      const bool readable = request.method() == http::verb::get;
      if (readable) {
        reply = co_await routes_(path_of(request.target()));
      } else {
        reply = {.status = 405, .body = "GET only\n"};
      }
      if (stop_requested_) break;
      http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                                 request.version()};
      response.set(http::field::content_type, reply.content_type);
      if (!readable) response.set(http::field::allow, "GET");
      response.body() = std::move(reply.body);
      response.keep_alive(request.keep_alive() && readable);
      response.prepare_payload();
      stream->expires_after(kRequestTimeout);
      boost::system::error_code write_error;
      co_await http::async_write(*stream, response,
                                 asio::redirect_error(asio::use_awaitable, write_error));
      if (write_error || !response.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->close();
  }

  asio::any_io_executor executor_;
  Routes routes_;
  tcp::acceptor acceptor_;
  asio::steady_timer wake_;
  std::uint16_t port_ = 0;
  std::string address_;
  // By id, which grows with each connection accepted: the first found is the oldest.
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::size_t evicted_ = 0;  // in connections_ but already closed
  std::uint64_t next_id_ = 0;
  bool stop_requested_ = false;
};

MetricsServer::MetricsServer(asio::any_io_executor executor, const std::string& listen,
                             Routes routes)
    : impl_(std::make_unique<Impl>(std::move(executor), listen, std::move(routes))) {}

MetricsServer::~MetricsServer() = default;

std::uint16_t MetricsServer::port() const { return impl_->port(); }

asio::awaitable<void> MetricsServer::run() { co_await impl_->run(); }

void MetricsServer::stop() { impl_->stop(); }

}  // namespace app
