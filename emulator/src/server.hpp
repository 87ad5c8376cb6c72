#pragma once

// The emulator's I/O: the HTTP server (Bot API and control API, over plain TCP or TLS), long
// polls, payments waiting for the bot's answer, and the webhook deliverer. Everything runs on
// the io_context's one thread; the World holds the state.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "emulator/emulator.hpp"
#include "webhook.hpp"
#include "world.hpp"

namespace emulator::detail {

// A failure the test asked for: an error answer, or a closed connection.
struct Injection {
  bool drop_connection = false;
  ApiError error;
};

class Server {
public:
  Server(boost::asio::io_context& io, World& world, const EmulatorOptions& options,
         std::function<void()> on_change);

  // Binds the listening socket and starts accepting; throws std::system_error.
  void listen();
  [[nodiscard]] unsigned short port() const { return port_; }
  // Closes the listening socket and every connection, ends long polls, payments and
  // deliveries, so that the io_context runs out of work.
  void shutdown();

  void inject(const std::string& method, const Injection& injection, int times);
  void hold_chats(const std::vector<std::int64_t>& chat_ids, std::chrono::milliseconds hold);
  [[nodiscard]] std::size_t held_calls() const { return held_calls_; }
  [[nodiscard]] std::size_t connections_accepted() const { return next_connection_id_; }
  void corrupt_next_updates_body(int times) { corrupt_bodies_ += times; }
  boost::asio::awaitable<PaymentResult> pay_invoice(std::int64_t user_id, std::int64_t message_id,
                                                    PaymentUpdate update);

  // World's notifications.
  void updates_queued();
  void pre_checkout_answered(const std::string& query_id);

private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  struct Reply {
    Response response;
    bool drop_connection = false;
  };
  // A carried-out call: its answer, and the error it was, for the request log.
  struct Outcome {
    Reply reply;
    std::optional<ApiError> error;
  };
  struct PollWaiter {
    boost::asio::steady_timer timer;
    bool superseded = false;
  };

  boost::asio::awaitable<void> accept_loop();
  // One accepted connection: the TLS handshake when serving HTTPS, then its requests.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  // The requests of one connection, over a tcp_stream or an ssl_stream of one; one code path
  // for both, so that HTTPS is the same server.
  template <class Stream>
  boost::asio::awaitable<void> serve_requests(Stream& stream);
  boost::asio::awaitable<Reply> route(const Request& request);
  boost::asio::awaitable<Reply> bot_api(std::string_view method, std::string_view query,
                                        const Request& request, std::string via);
  boost::asio::awaitable<Outcome> carry_out(std::optional<std::string_view> canonical,
                                            std::string_view method, const Params& params,
                                            const std::optional<ApiError>& params_error);
  boost::asio::awaitable<Reply> get_updates(const Params& params);
  // The answer of a getUpdates that returns now.
  Reply hand_out_updates(std::size_t limit);
  // Waits without holding up the thread; ended early by shutdown().
  boost::asio::awaitable<void> pause(std::chrono::milliseconds duration);
  boost::asio::awaitable<Reply> control(std::string_view action, std::string_view query,
                                        const Request& request);
  std::optional<Injection> take_injection(std::string_view method);

  boost::asio::io_context& io_;
  World& world_;
  const EmulatorOptions& options_;
  std::function<void()> on_change_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  bool stopping_ = false;
  std::optional<boost::asio::ssl::context> tls_context_;  // serving HTTPS
  // The open connections' sockets, closed at shutdown.
  std::map<std::uint64_t, boost::asio::ip::tcp::socket*> connections_;
  std::uint64_t next_connection_id_ = 0;
  PollWaiter* poller_ = nullptr;  // the getUpdates call now waiting, if any
  std::map<std::string, boost::asio::steady_timer*> payment_waiters_;
  std::map<std::string, std::deque<Injection>> injections_;  // by lower-case method name
  std::map<std::int64_t, std::chrono::milliseconds> held_chats_;
  std::size_t held_calls_ = 0;
  int corrupt_bodies_ = 0;  // getUpdates answers with updates still to send unreadable
  std::set<boost::asio::steady_timer*> pauses_;
  WebhookDeliverer webhook_;
};

}  // namespace emulator::detail
