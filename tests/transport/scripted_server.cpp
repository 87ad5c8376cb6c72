/*
 * Runs a small HTTP server on the loopback address whose answers come from a test's script, along
 * with helpers for waiting, capturing logs and driving an io_context. One coroutine accepts
 * connections and starts another for each; that one reads a request, records it, awaits the script
 * and writes or cuts the reply. The counters, the request list and the socket list are shared
 * without locks, so the executor must not run these coroutines in parallel. Coroutines can outlive
 * the server, so each keeps a shared flag and tests it after a suspension before using members.
 */
#include "scripted_server.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace transport_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Kind and status keep their defaults, so this is a complete 200 answer on a connection that stays
// open.
Reply Reply::ok(json::value result) {
  return {.body = json::serialize(json::object{{"ok", true}, {"result", std::move(result)}})};
}

// The code serves as both the JSON error_code and the HTTP status. With error(429, "slow down", 5)
// the status is 429, and the 5 appears twice: as parameters.retry_after in the body and as a
// Retry-After header.
Reply Reply::error(int error_code, std::string description, std::optional<int> retry_after) {
  json::object answer{{"ok", false}, {"error_code", error_code}, {"description", description}};
  Reply reply{.status = static_cast<unsigned>(error_code)};
  if (retry_after) {
    answer["parameters"] = json::object{{"retry_after", *retry_after}};
    reply.headers.emplace_back("Retry-After", std::to_string(*retry_after));
  }
  reply.body = json::serialize(answer);
  return reply;
}

// The body goes out unchanged and need not be JSON, though serve() still labels it
// application/json.
Reply Reply::raw(unsigned status, std::string body) {
  return {.status = status, .body = std::move(body)};
}

// serve() writes a fixed fragment for this kind, so status, headers and body are not used.
Reply Reply::cut() { return {.kind = Kind::cut_mid_response}; }

// The acceptor binds and listens during construction, so a client may connect before the
// io_context runs. It is built from executor_, which therefore has to be declared before it.
ScriptedServer::ScriptedServer(asio::any_io_executor executor, Script script)
    : executor_(std::move(executor)), script_(std::move(script)),
      acceptor_(executor_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  // Kept in a member because a closed acceptor can no longer report its endpoint, while port() and
  // base_url() still work after stop().
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(executor_, accept_loop(), asio::detached);
}

// The flag is cleared before the sockets close, because the aborted operations resume their
// coroutines later, when the members are gone.
ScriptedServer::~ScriptedServer() {
  *alive_ = false;
  stop();
}

std::string ScriptedServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Exact, case-sensitive match. Requests are recorded before the script runs, so those still
// waiting for a reply or cut off count as well.
std::size_t ScriptedServer::count(std::string_view method) const {
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(),
                    [&](const ReceivedRequest& request) { return request.method == method; }));
}

// Can be called repeatedly: closing a closed acceptor does nothing, and the socket list is empty
// after the first call. A test's cleanup and the destructor may both call it.
void ScriptedServer::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& weak : sockets_) {
    // The list holds weak pointers, so a connection whose coroutine has ended is already freed and
    // lock() gives null.
    if (auto socket = weak.lock()) socket->close(ignored);
  }
  sockets_.clear();
}

asio::awaitable<void> ScriptedServer::accept_loop() {
  const auto alive = alive_;
  for (;;) {
    // Shared so that serve() owns the socket while stop() can still reach it to close it.
    auto socket = std::make_shared<tcp::socket>(executor_);
    boost::system::error_code accept_error;
    co_await acceptor_.async_accept(*socket,
                                    asio::redirect_error(asio::use_awaitable, accept_error));
    if (!*alive || accept_error) co_return;
    sockets_.push_back(socket);
    // The new connection is counted before the comparison: with 2 open and a peak of 2, both
    // become 3.
    peak_open_ = std::max(peak_open_, ++open_);
    asio::co_spawn(executor_, serve(socket, ++accepted_), asio::detached);
  }
}

asio::awaitable<void> ScriptedServer::serve(std::shared_ptr<tcp::socket> socket,
                                            std::size_t connection) {
  const auto alive = alive_;
  // However serving ends: the client closed the connection, the server did, or it stopped.
  struct Closed {
    // Its destructor lowers the open count on every exit from serve(), unless the server itself is
    // gone.
    ScriptedServer* server;
    std::shared_ptr<bool> alive;
    ~Closed() {
      if (*alive) --server->open_;
    }
  } const closed{this, alive};
  // Outlives the loop because a read may take in bytes of the next request, which the next round
  // must still find here.
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    boost::system::error_code read_error;
    co_await http::async_read(*socket, buffer, request,
                              asio::redirect_error(asio::use_awaitable, read_error));
    if (!*alive || read_error) co_return;

    ReceivedRequest received;
    received.target = std::string(request.target());
    // "/botX/getMe" gives "getMe". Without a slash, rfind returns npos, adding 1 wraps to 0, and
    // the whole target is used.
    received.method = received.target.substr(received.target.rfind('/') + 1);
    received.content_type = std::string(request[http::field::content_type]);
    received.connection = connection;
    boost::system::error_code parse_error;
    // An empty body becomes an empty object. Text that is not JSON becomes null, since the
    // error_code overload does not throw.
    received.body = request.body().empty() ? json::value(json::object())
                                           : json::parse(request.body(), parse_error);
    // Stored as a copy: the script gets a reference to the local object, which stays put even if
    // another connection makes the vector reallocate.
    requests_.push_back(received);

    const Reply reply = co_await script_(received);
    // The script may have waited a long time, and stop() or the destructor may have run meanwhile.
    if (!*alive || !socket->is_open()) co_return;

    boost::system::error_code write_error;
    if (reply.kind == Reply::Kind::cut_mid_response) {
      // The header promises 200 body bytes but only 26 follow, so the client sees the connection
      // end in the middle of a body.
      const std::string partial =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n"
          "{\"ok\":true,\"result\":{\"mess";
      co_await asio::async_write(*socket, asio::buffer(partial),
                                 asio::redirect_error(asio::use_awaitable, write_error));
      socket->close(write_error);
      ++closed_by_server_;
      co_return;
    }

    http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
    response.set(http::field::content_type, "application/json");
    // set() replaces an existing field, so a scripted header can override the content type above.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    // Echoes the client's wish even for respond_then_close, so the client is told the connection
    // persists and then finds it closed.
    response.keep_alive(request.keep_alive());
    response.body() = reply.body;
    // Has to come after the body is assigned, as it derives Content-Length from it.
    response.prepare_payload();
    co_await http::async_write(*socket, response,
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (!*alive || write_error) co_return;
    if (reply.kind == Reply::Kind::respond_then_close || !request.keep_alive()) {
      socket->close(write_error);
      ++closed_by_server_;
      co_return;
    }
  }
}

// The timer is set to the far end of its clock, so in practice only cancel() wakes a waiter.
Event::Event(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void Event::set() {
  // Set before the cancel so that a woken waiter finds it true. A wait that starts later returns
  // without suspending.
  set_ = true;
  timer_.cancel();
}

asio::awaitable<void> Event::wait() {
  // A wake-up without the flag set simply waits again; the cancellation error itself is ignored.
  while (!set_) {
    boost::system::error_code woken;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

CapturedLog::CapturedLog() : previous_(spdlog::default_logger()) {
  auto logger = std::make_shared<spdlog::logger>(
      "captured", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_));
  // A new spdlog logger starts at info and would drop debug and trace lines.
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

// Runs before lines_ is destroyed, so the default logger no longer writes to that stream.
CapturedLog::~CapturedLog() { spdlog::set_default_logger(previous_); }

asio::awaitable<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Cleanup runs even after a hang or an exception, and the body's exception is rethrown last, so
// the servers are stopped in every case.
void run_to_completion(asio::io_context& io, asio::awaitable<void> body,
                       const std::function<void()>& cleanup, std::chrono::seconds hang_limit) {
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + hang_limit;
  // Stops on the body's end, on the deadline, or when no work is left; the last two leave finished
  // false.
  while (!finished && io.run_one_until(deadline) > 0) {
  }
  EXPECT_TRUE(finished) << "the test did not finish within " << hang_limit.count() << "s";
  // Servers close their sockets, and what is left of the work runs out.
  cleanup();
  // A context that ran out of work is stopped and would run nothing more without this.
  io.restart();
  io.run_for(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace transport_test
