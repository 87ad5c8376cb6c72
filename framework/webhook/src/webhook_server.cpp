#include "framework/webhook/webhook_server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/pipeline/received_update.hpp"
#include "framework/webhook/request_check.hpp"

namespace framework::webhook {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Bounds the parsed head and is also the most that the first read of a request takes in.
constexpr std::size_t kHeaderLimit = 16 * 1024;
// A refused request's body is read and dropped for a moment after the answer, so that closing
// the socket with unread data does not reset the connection before the client read the answer.
constexpr std::chrono::seconds kLingerTime{1};

tcp::endpoint resolve_listen_endpoint(const asio::any_io_executor& executor,
                                      const WebhookConfig& config) {
  boost::system::error_code address_error;
  const auto address = asio::ip::make_address(config.address, address_error);
  if (!address_error) return {address, config.port};
  tcp::resolver resolver(executor);
  boost::system::error_code resolve_error;
  const auto results = resolver.resolve(config.address, std::to_string(config.port),
                                        tcp::resolver::passive, resolve_error);
  if (resolve_error || results.empty()) {
    throw Error(fmt::format("cannot resolve the listen address '{}': {}", config.address,
                            resolve_error ? resolve_error.message() : "no address"));
  }
  return results.begin()->endpoint();
}

std::string_view buffered(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// "127.0.0.1:8443", "[::1]:8443": as the listen settings are written.
std::string listen_text(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", address, endpoint.port())
                                    : fmt::format("{}:{}", address, endpoint.port());
}

// For log lines. The peer may already be gone, so a failed lookup gives a placeholder instead of
// an exception.
std::string remote_of(const beast::tcp_stream& stream) {
  boost::system::error_code endpoint_error;
  const auto endpoint = stream.socket().remote_endpoint(endpoint_error);
  if (endpoint_error) return "an unknown address";
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

class WebhookServer::Impl {
public:
  Impl(asio::any_io_executor executor, WebhookConfig config, pipeline::Runner& runner)
      : executor_(std::move(executor)), config_(std::move(config)), runner_(runner),
        acceptor_(executor_), wake_(executor_) {
    if (config_.secret_token.empty()) {
      throw Error("the webhook needs a secret token: without one anyone could post updates");
    }
    if (config_.listening_socket) {
      adopt(*config_.listening_socket);
    } else {
      listen();
    }
    port_ = acceptor_.local_endpoint().port();
  }

  [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  asio::awaitable<void> run();
  void stop();

private:
  void listen() {
    const tcp::endpoint endpoint = resolve_listen_endpoint(executor_, config_);
    boost::system::error_code bind_error;
    acceptor_.open(endpoint.protocol(), bind_error);
    if (!bind_error) acceptor_.set_option(tcp::acceptor::reuse_address(true), bind_error);
    if (!bind_error) acceptor_.bind(endpoint, bind_error);
    if (!bind_error) acceptor_.listen(asio::socket_base::max_listen_connections, bind_error);
    if (bind_error) {
      throw Error(
          fmt::format("cannot listen on {}: {}", listen_text(endpoint), bind_error.message()));
    }
  }

  void adopt(int socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t listening_length = sizeof listening;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6) ||
        ::getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length) != 0 ||
        listening == 0) {
      throw Error(fmt::format("the webhook was handed descriptor {}, which is not a listening "
                              "TCP socket",
                              socket));
    }
    boost::system::error_code assign_error;
    acceptor_.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), socket, assign_error);
    if (assign_error) {
      throw Error(
          fmt::format("cannot accept on the webhook's handed socket: {}", assign_error.message()));
    }
  }

  struct Connection {
    explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
    beast::tcp_stream stream;
    bool idle = true;      // waiting for the next request, so stop() may close it
    bool trusted = false;  // has sent a request with the secret: never closed to make room
    bool evicted = false;  // closed to make room, its coroutine not yet finished
  };

  asio::awaitable<void> accept_loop();
  void start_connection(tcp::socket socket);
  bool make_room();
  asio::awaitable<void> serve(std::uint64_t id, std::shared_ptr<Connection> connection);
  asio::awaitable<void> refuse(Connection& connection, http::status status, unsigned version);
  asio::awaitable<http::status> receive(const std::string& body);
  asio::awaitable<http::status> store(pipeline::ReceivedUpdate received);
  void close_connections(bool idle_only);
  asio::awaitable<void> wait_until(Clock::time_point deadline, const std::function<bool()>& done);
  asio::awaitable<void> drain();

  asio::any_io_executor executor_;
  WebhookConfig config_;
  // Only a reference: the runner must outlive this object.
  pipeline::Runner& runner_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  // An alarm rather than a clock: cancelling it makes wait_until() look at its condition again.
  // run() has at most one wait on it at a time.
  asio::steady_timer wake_;
  // By id, which grows with each connection accepted: the first untrusted one is the oldest.
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::set<std::uint64_t> untrusted_;  // open and not evicted
  std::size_t evicted_ = 0;            // in connections_ but already closed
  std::uint64_t next_connection_id_ = 0;
  // Connections closed or refused at the cap since the last warning, which comes at most once a
  // minute: a flood must not flood the log too.
  std::size_t closed_at_cap_ = 0;
  std::optional<Clock::time_point> last_cap_warning_;
  bool stop_requested_ = false;
};

// Arguments of co_await'ed calls are built in named variables: GCC 12 destroys a braced
// temporary (or a lambda) in a co_await expression twice.

asio::awaitable<void> WebhookServer::Impl::run() {
  // The shutdown below has to co_await, which C++ forbids inside a catch block, so the handler
  // only notes what happened.
  bool cancelled_from_outside = false;
  try {
    co_await translate_cancellation(accept_loop());
  } catch (const Cancelled&) {
    cancelled_from_outside = true;
  }
  // The order matters. A coroutine still marked as cancelled would throw at its next co_await, so
  // that state is reset first. stop() then sets the flag that ends the serve loops, and only after
  // that are busy connections closed too.
  if (cancelled_from_outside) {
    // Whoever cancelled run() will not wait for the connections: close them, but still wait
    // until they are gone, since they use this object.
    co_await asio::this_coro::reset_cancellation_state();
    stop();
    close_connections(false);
    const auto no_connections = [this] { return connections_.empty(); };
    // No deadline: closing a socket does not interrupt a store already under way in the runner,
    // and its coroutine still needs this object when the store returns.
    co_await wait_until(Clock::time_point::max(), no_connections);
    throw Cancelled{};
  }
  co_await drain();
  spdlog::info("Stopped receiving updates by webhook");
}

void WebhookServer::Impl::stop() {
  if (stop_requested_) return;
  // Set before anything is closed, so that the coroutines woken by the closing already see it.
  stop_requested_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  close_connections(true);
  // Cuts short the pause that accept_loop() makes after a failed accept.
  wake_.cancel();
}

asio::awaitable<void> WebhookServer::Impl::accept_loop() {
  spdlog::info("Receiving updates by webhook on {}:{}", config_.address, port_);
  while (!stop_requested_) {
    boost::system::error_code accept_error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    // The flag is tested before the error because stop() closes the acceptor, which also ends the
    // accept with operation_aborted. With the flag set that is a normal end; without it, run()
    // itself was cancelled.
    if (stop_requested_) break;
    if (accept_error == asio::error::operation_aborted) throw Cancelled{};
    if (accept_error) {
      // Out of descriptors, say: accepting again at once would only spin.
      spdlog::error("Accepting a webhook connection failed: {}", accept_error.message());
      const auto stopping = [this] { return stop_requested_; };
      // A connection that ends in the meantime also wakes this timer, but wait_until() goes back
      // to sleep until the 100 ms have passed or stop() is called.
      co_await wait_until(Clock::now() + std::chrono::milliseconds(100), stopping);
      continue;
    }
    // A socket turned away here was never registered, so closing it is all the cleanup it needs.
    if (!make_room()) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      continue;
    }
    start_connection(std::move(socket));
  }
}

// Returns whether a new connection may be started, closing an older one if needed. With a cap of 3
// and three live connections, the oldest untrusted one is closed and evicted_ becomes 1. The new
// one brings the map to 4 entries, yet 4 - 1 is still 3 live, until the closed one's coroutine
// ends and both numbers drop by one.
bool WebhookServer::Impl::make_room() {
  const bool at_cap = connections_.size() - evicted_ >= config_.max_connections;
  bool room = !at_cap;
  if (at_cap && !untrusted_.empty()) {
    const std::uint64_t oldest = *untrusted_.begin();
    // Taken out at once, or the next call would pick the same connection again while its coroutine
    // is still finishing.
    untrusted_.erase(untrusted_.begin());
    auto& connection = *connections_.at(oldest);
    connection.evicted = true;
    ++evicted_;
    boost::system::error_code ignored;
    connection.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Ends the pending socket operation. The entry stays in connections_ until the completion
    // handler in start_connection() removes it.
    connection.stream.close();
    room = true;
  }
  if (!at_cap) return room;
  ++closed_at_cap_;
  const auto now = Clock::now();
  // The first closing at the cap is logged at once. If 40 more follow within the minute and
  // another comes after it, that one logs a count of 41.
  if (!last_cap_warning_ || now - *last_cap_warning_ >= std::chrono::minutes(1)) {
    spdlog::warn("The webhook is at its cap of {} connections: {} closed since the last warning "
                 "(the oldest of those that had not sent the secret, or the new one when all had)",
                 config_.max_connections, closed_at_cap_);
    last_cap_warning_ = now;
    closed_at_cap_ = 0;
  }
  return room;
}

void WebhookServer::Impl::start_connection(tcp::socket socket) {
  const std::uint64_t id = next_connection_id_++;
  auto connection = std::make_shared<Connection>(std::move(socket));
  // Registered before the coroutine is spawned, so that serve() and the completion handler find
  // the id in both containers.
  connections_.emplace(id, connection);
  untrusted_.insert(id);
  // Runs once serve() has returned or thrown, and is the only place where an entry leaves
  // connections_. An exception is logged here, so one broken connection does not disturb the
  // others.
  asio::co_spawn(executor_, serve(id, std::move(connection)), [this, id](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        spdlog::error("A webhook connection failed: {}", failure.what());
      } catch (...) {
        spdlog::error("A webhook connection failed with an unknown error");
      }
    }
    if (const auto found = connections_.find(id); found != connections_.end()) {
      // The entry and its share of evicted_ go together; otherwise size() - evicted_ would no
      // longer be the number of live connections.
      if (found->second->evicted) --evicted_;
      connections_.erase(found);
    }
    untrusted_.erase(id);
    // After the erase, because the woken waiter checks whether connections_ is empty.
    wake_.cancel();
  });
}

asio::awaitable<void> WebhookServer::Impl::serve(std::uint64_t id,
                                                 std::shared_ptr<Connection> connection) {
  auto& stream = connection->stream;
  beast::flat_buffer buffer;
  while (!stop_requested_) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The head is checked first (an unknown sender learns nothing about the size limit); the
    // limit then holds while the body is read.
    parser.body_limit(boost::none);
    // A connection that has not shown the secret gets one head_timeout from its start for the
    // whole head; one that has may idle for io_timeout, then has head_timeout for the head.
    connection->idle = true;
    stream.expires_after(connection->trusted ? config_.io_timeout : config_.head_timeout);
    if (buffer.size() == 0) {
      boost::system::error_code wait_error;
      const std::size_t arrived = co_await stream.async_read_some(
          buffer.prepare(kHeaderLimit), asio::redirect_error(asio::use_awaitable, wait_error));
      if (wait_error) break;
      buffer.commit(arrived);
    }
    if (connection->trusted) stream.expires_after(config_.head_timeout);
    // The whole head is read before it is parsed: a folded line shows only in its bytes. A read
    // that fails here fails again in the parser, which tells how.
    std::optional<std::size_t> head_size = head_length(buffered(buffer));
    while (!head_size && buffer.size() < kHeaderLimit) {
      boost::system::error_code read_error;
      const std::size_t arrived =
          co_await stream.async_read_some(buffer.prepare(kHeaderLimit - buffer.size()),
                                          asio::redirect_error(asio::use_awaitable, read_error));
      if (read_error) break;
      buffer.commit(arrived);
      head_size = head_length(buffered(buffer));
    }
    const bool folded_line = head_size && has_folded_line(buffered(buffer).substr(0, *head_size));
    boost::system::error_code header_error;
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, header_error));
    connection->idle = false;
    if (header_error) {
      if (header_error.category() == http::make_error_code(http::error::bad_target).category() &&
          header_error != http::error::end_of_stream) {
        co_await refuse(*connection, http::status::bad_request, 11);
      }
      break;
    }

    const auto& head = parser.get();
    RequestHead checked = read_head(parser);
    checked.folded_line = folded_line;
    const http::status verdict = check_request(checked, config_);
    if (verdict != http::status::ok) {
      // Not the target: someone may have put a secret into the webhook URL's path.
      const std::string_view method = head.method_string();
      spdlog::warn("Refused a webhook {} request from {} with {}", method, remote_of(stream),
                   static_cast<unsigned>(verdict));
      co_await refuse(*connection, verdict, head.version());
      break;
    }
    if (!connection->trusted) {
      connection->trusted = true;
      untrusted_.erase(id);
    }

    parser.body_limit(config_.max_body_bytes);
    boost::system::error_code body_error;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, body_error));
    if (body_error == http::error::body_limit) {
      spdlog::warn("Refused a webhook request from {} whose body is over {} bytes",
                   remote_of(stream), config_.max_body_bytes);
      co_await refuse(*connection, http::status::payload_too_large, head.version());
      break;
    }
    if (body_error) break;
    stream.expires_never();

    const http::request<http::string_body> request = parser.release();
    const http::status answer = co_await receive(request.body());
    http::response<http::empty_body> response{answer, request.version()};
    response.keep_alive(request.keep_alive() && answer == http::status::ok && !stop_requested_);
    response.prepare_payload();
    stream.expires_after(config_.io_timeout);
    boost::system::error_code write_error;
    co_await http::async_write(stream, response,
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// Answers without a body, then drops what the client is still sending. Unread input is left
// behind, so the connection cannot be used again and the callers leave their loop afterwards.
asio::awaitable<void> WebhookServer::Impl::refuse(Connection& connection, http::status status,
                                                  unsigned version) {
  auto& stream = connection.stream;
  http::response<http::empty_body> response{status, version};
  if (status == http::status::method_not_allowed) response.set(http::field::allow, "POST");
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(config_.io_timeout);
  boost::system::error_code write_error;
  co_await http::async_write(stream, response,
                             asio::redirect_error(asio::use_awaitable, write_error));
  if (write_error) co_return;

  boost::system::error_code ignored;
  // Closes only the sending side: the client sees the end of the answer while its own data can
  // still be read.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  // Set once for the whole loop, so a client that keeps trickling data cannot extend it.
  stream.expires_after(kLingerTime);
  std::vector<char> discarded(16 * 1024);
  std::size_t drained = 0;
  // Bounds the bytes as well as the time. The last read may overshoot by one buffer: with the
  // default limit at most 1048576 + 16384 = 1064960 bytes are dropped.
  while (drained <= config_.max_body_bytes) {
    boost::system::error_code read_error;
    drained += co_await stream.async_read_some(
        asio::buffer(discarded), asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) break;
  }
}

asio::awaitable<http::status> WebhookServer::Impl::receive(const std::string& body) {
  // Stopping: the next instance of the bot will get it.
  if (stop_requested_) co_return http::status::service_unavailable;
  boost::system::error_code json_error;
  const json::value raw = json::parse(body, json_error);
  if (json_error) {
    // Telegram sends an update again until it gets a 2xx: one that cannot be read never can,
    // so it is kept as unreadable (when it shows its id) and answered 200.
    auto unreadable =
        pipeline::unreadable_body(body, "the request's body is not JSON: " + json_error.message());
    if (!unreadable) {
      spdlog::error("Skipping a webhook request whose body is not JSON: {}", json_error.message());
      co_return http::status::ok;
    }
    co_return co_await store(std::move(*unreadable));
  }
  auto received = pipeline::read_received(raw, body);
  if (!received) {
    spdlog::error("Skipping an update without a readable update_id");
    co_return http::status::ok;
  }
  spdlog::debug("Update {} received by webhook", received->update_id);
  co_return co_await store(std::move(*received));
}

asio::awaitable<http::status> WebhookServer::Impl::store(pipeline::ReceivedUpdate received) {
  // Kept for the log line, because received is moved away before the outcome is known.
  const std::int64_t update_id = received.update_id;
  std::vector<pipeline::ReceivedUpdate> batch;
  batch.push_back(std::move(received));
  std::optional<std::string> failure;
  try {
    co_await runner_.receive(std::move(batch));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (!failure) co_return http::status::ok;
  spdlog::error("Could not store update {}: {}; answered 500 so that Telegram delivers it again",
                update_id, *failure);
  co_return http::status::internal_server_error;
}

// Closing only ends pending socket operations. Their coroutines resume later, so connections_ does
// not change during this loop.
void WebhookServer::Impl::close_connections(bool idle_only) {
  for (const auto& [id, connection] : connections_) {
    if (idle_only && !connection->idle) continue;
    boost::system::error_code ignored;
    connection->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    connection->stream.close();
  }
}

// Returns when done() holds or the deadline has passed, without saying which. Each wake-up, by
// time or by cancel, only leads to another check: with three connections left, the first two to
// end send it back to sleep. Nothing suspends between the check and the wait, so no cancel is
// missed in between.
asio::awaitable<void> WebhookServer::Impl::wait_until(Clock::time_point deadline,
                                                      const std::function<bool()>& done) {
  while (!done() && Clock::now() < deadline) {
    wake_.expires_at(deadline);
    boost::system::error_code woken;
    co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

asio::awaitable<void> WebhookServer::Impl::drain() {
  const auto idle = [this] { return connections_.empty(); };
  co_await wait_until(Clock::now() + config_.shutdown_grace, idle);
  // The wait may have ended by its deadline, so the condition is asked again.
  if (idle()) co_return;
  // Requests still being read or stored, or answers a slow client does not take.
  close_connections(false);
  co_await wait_until(Clock::time_point::max(), idle);
}

WebhookServer::WebhookServer(asio::any_io_executor executor, WebhookConfig config,
                             pipeline::Runner& runner)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(config), runner)) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
WebhookServer::~WebhookServer() = default;

std::uint16_t WebhookServer::port() const { return impl_->port(); }

// The server must stay alive until this coroutine has finished, because it works on impl_
// throughout.
asio::awaitable<void> WebhookServer::run() { co_await impl_->run(); }

void WebhookServer::stop() { impl_->stop(); }

}  // namespace framework::webhook
