#include "framework/webhook/webhook_server.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>

#include "framework/errors.hpp"
#include "framework/memory_inbox.hpp"
#include "framework/pipeline/runner.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using framework::InboxState;
using framework::pipeline::Runner;
using framework::pipeline::RunnerConfig;
using framework::types::Update;
using framework::webhook::WebhookConfig;
using framework::webhook::WebhookServer;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSecret = "Webhook_secret-0123456789abcdefABCDEF";
constexpr std::int64_t kChatA = 1001;
constexpr std::int64_t kChatB = 1002;
constexpr auto kHangLimit = std::chrono::seconds(30);
// How long a client waits for an answer before the test fails instead of hanging.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);
constexpr auto kForever = std::chrono::hours(1);

std::string message_update(std::int64_t update_id, std::int64_t chat, const std::string& text) {
  const json::object user{{"id", chat}, {"is_bot", false}, {"first_name", "U"}};
  return json::serialize(json::object{
      {"update_id", update_id},
      {"message", json::object{{"message_id", update_id},
                               {"date", 1717000000},
                               {"chat", json::object{{"id", chat}, {"type", "private"}}},
                               {"from", user},
                               {"text", text}}}});
}

std::string pre_checkout_update(std::int64_t update_id, std::int64_t user) {
  return json::serialize(json::object{
      {"update_id", update_id},
      {"pre_checkout_query",
       json::object{{"id", "pcq-" + std::to_string(update_id)},
                    {"from", json::object{{"id", user}, {"is_bot", false}, {"first_name", "U"}}},
                    {"currency", "XTR"},
                    {"total_amount", 100},
                    {"invoice_payload", "100_stars"}}}});
}

std::string label_of(const Update& update) {
  if (update.message && update.message->text) return *update.message->text;
  if (update.pre_checkout_query) return "pre_checkout";
  return "?";
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Polls `done` until it holds; throws after a while so that a broken server fails the test
// instead of hanging it. (The predicate by value and the text as a pointer: a std::function or
// std::string temporary in the caller's co_await expression would be destroyed twice by GCC 12.)
template <class Done>
asio::awaitable<void> eventually(Done done, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      throw std::runtime_error(std::string("never: ") + what);
    }
    co_await pause(std::chrono::milliseconds(2));
  }
}

// A handler blocks on a gate until the test opens it; a cancelled wait throws as cancellation
// does, so the runner sees its own cancellation.
class Gate {
public:
  explicit Gate(asio::any_io_executor executor)
      : timer_(std::move(executor), std::chrono::steady_clock::time_point::max()) {}
  void open() {
    open_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!open_) {
      try {
        co_await timer_.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error&) {
        if (!open_) throw;
      }
    }
  }

private:
  asio::steady_timer timer_;
  bool open_ = false;
};

struct Post {
  std::string body;
  std::optional<std::string> secret = kSecret;
  std::string target = "/hook";
  http::verb method = http::verb::post;
  bool chunked = false;
  std::string content_type = "application/json";
};

asio::awaitable<tcp::socket> connect(std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await socket.async_connect(endpoint, asio::use_awaitable);
  co_return socket;
}

asio::awaitable<Response> read_answer(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
  stream.expires_after(kAnswerTimeout);
  Response response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response;
}

asio::awaitable<Response> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Post post) {
  http::request<http::string_body> request{post.method, post.target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, post.content_type);
  if (post.secret) request.set("X-Telegram-Bot-Api-Secret-Token", *post.secret);
  request.body() = std::move(post.body);
  if (post.chunked) {
    request.chunked(true);
  } else {
    request.prepare_payload();
  }
  stream.expires_after(kAnswerTimeout);
  co_await http::async_write(stream, request, asio::use_awaitable);
  co_return co_await read_answer(stream, buffer);
}

// One request on a connection of its own.
asio::awaitable<Response> post_once(std::uint16_t port, Post post) {
  beast::tcp_stream stream(co_await connect(port));
  beast::flat_buffer buffer;
  co_return co_await exchange(stream, buffer, std::move(post));
}

// Bytes as they are, for requests no HTTP library would write.
asio::awaitable<Response> send_raw(std::uint16_t port, std::string bytes) {
  beast::tcp_stream stream(co_await connect(port));
  stream.expires_after(kAnswerTimeout);
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
  beast::flat_buffer buffer;
  co_return co_await read_answer(stream, buffer);
}

std::string request_head(std::size_t content_length) {
  return "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "X-Telegram-Bot-Api-Secret-Token: " +
         kSecret + "\r\nContent-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// `body` as one chunk, then the last.
std::string one_chunk(const std::string& body) {
  std::ostringstream out;
  out << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n\r\n";
  return out.str();
}

// The connected IPv4 sockets of this process: descriptor, own port and peer's port.
struct ConnectedSocket {
  int fd;
  std::uint16_t own_port;
  std::uint16_t peer_port;
};

std::vector<ConnectedSocket> connected_sockets() {
  std::vector<ConnectedSocket> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in own{};
    sockaddr_in peer{};
    socklen_t own_size = sizeof own;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_size) != 0) continue;
    if (own.sin_family != AF_INET) continue;
    // A listener has no peer.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    sockets.push_back({fd, ntohs(own.sin_port), ntohs(peer.sin_port)});
  }
  return sockets;
}

// The server's end of the client's connection: the socket of this process whose own address is
// the client's peer and whose peer is the client.
std::optional<int> server_end_of(const tcp::socket& client) {
  const auto client_end = client.local_endpoint();
  const auto server_end = client.remote_endpoint();
  for (const auto& socket : connected_sockets()) {
    if (socket.own_port == server_end.port() && socket.peer_port == client_end.port()) {
      return socket.fd;
    }
  }
  return std::nullopt;
}

// Connections the server holds open on `port`.
std::size_t open_server_ends(std::uint16_t port) {
  const auto sockets = connected_sockets();
  return static_cast<std::size_t>(
      std::count_if(sockets.begin(), sockets.end(),
                    [port](const auto& socket) { return socket.own_port == port; }));
}

int queued_bytes(int fd, unsigned long request) {
  int bytes = -1;
  if (::ioctl(fd, request, &bytes) != 0) return -1;
  return bytes;
}

// Sends the head of a request and the first part of its body, and returns once the server is
// reading the body: past the point where stop() would close the connection as idle. That the
// server's socket has taken every byte the client sent tells it without timing: while reading
// the head the server takes at most 64 KiB from the socket (Beast's read size) and then stops
// reading until it starts on the body, and more than that is sent here.
asio::awaitable<void> begin_request(beast::tcp_stream& stream, const std::string& body,
                                    std::size_t sent_part) {
  const std::string head_and_part = request_head(body.size()) + body.substr(0, sent_part);
  co_await asio::async_write(stream, asio::buffer(head_and_part), asio::use_awaitable);
  const auto server_end = server_end_of(stream.socket());
  if (!server_end) throw std::runtime_error("the server's end of the connection is not found");
  const int client_fd = stream.socket().native_handle();
  const auto all_read = [client_fd, server_end] {
    // Acknowledged by the server's side, then taken from its socket by the server.
    return queued_bytes(client_fd, SIOCOUTQ) == 0 && queued_bytes(*server_end, SIOCINQ) == 0;
  };
  co_await eventually(all_read, "the server read the first part of the body");
}

// Four times the most Beast takes from the socket while it reads a short head (one 64 KiB read).
constexpr std::size_t kSentPart = 256 * 1024;

// Waits for what the server sends next on a connection it is expected to close: the error the
// read ends with, or none when an answer came.
asio::awaitable<boost::system::error_code> next_from_server(beast::tcp_stream& stream,
                                                            beast::flat_buffer& buffer) {
  stream.expires_after(kAnswerTimeout);
  boost::system::error_code read_error;
  Response unexpected;
  co_await http::async_read(stream, buffer, unexpected,
                            asio::redirect_error(asio::use_awaitable, read_error));
  co_return read_error;
}

// The server closed the connection (rather than the client giving up waiting).
bool closed_by_server(const boost::system::error_code& error) {
  return error == http::error::end_of_stream || error == asio::error::connection_reset;
}

class WebhookServerTest : public ::testing::Test {
protected:
  WebhookServerTest() { spdlog::set_default_logger(log_.logger); }
  ~WebhookServerTest() override { spdlog::set_default_logger(previous_logger_); }

  void start(WebhookConfig config = {}, RunnerConfig runner_config = {}) {
    config.secret_token = kSecret;
    config.path = "/hook";
    runner_ = std::make_unique<Runner>(
        io_.get_executor(), inbox_, [this](Update update) { return handle(std::move(update)); },
        runner_config);
    server_ = std::make_unique<WebhookServer>(io_.get_executor(), std::move(config), *runner_);
  }

  // Runs the runner, the server and the scenario, stopped as the bot stops them: the scenario's
  // end opens every gate and stops the server (if the scenario did not), the server's end stops
  // the runner. All must be over within the hang limit.
  void run(const std::function<asio::awaitable<void>()>& scenario) {
    if (!server_) start();
    std::exception_ptr scenario_failure;
    std::exception_ptr server_failure;
    std::exception_ptr runner_failure;
    bool runner_done = false;
    asio::co_spawn(io_, runner_->run(), [&](std::exception_ptr error) {
      runner_failure = error;
      runner_done = true;
    });
    asio::co_spawn(io_, server_->run(), [&](std::exception_ptr error) {
      server_failure = error;
      server_done_ = true;
      runner_->stop();
    });
    asio::co_spawn(io_, scenario(), [&](std::exception_ptr error) {
      scenario_failure = error;
      for (auto& [label, gate] : gates_) gate->open();
      server_->stop();
    });
    io_.run_for(kHangLimit);
    ASSERT_TRUE(server_done_) << "the server did not stop";
    ASSERT_TRUE(runner_done) << "the runner did not stop";
    if (scenario_failure) std::rethrow_exception(scenario_failure);
    if (server_failure) std::rethrow_exception(server_failure);
    if (runner_failure) std::rethrow_exception(runner_failure);
  }

  // Handlers of updates whose label has a gate wait for it.
  Gate& gate(const std::string& label) {
    auto& slot = gates_[label];
    if (!slot) slot = std::make_unique<Gate>(io_.get_executor());
    return *slot;
  }

  [[nodiscard]] std::uint16_t port() const { return server_->port(); }

  asio::awaitable<Response> post(std::string body) {
    Post request{.body = std::move(body)};
    co_return co_await post_once(port(), std::move(request));
  }

  // Handles one more update of the chat and waits for it: since a chat's updates run one after
  // another, whatever was scheduled for the chat before has run by then.
  asio::awaitable<void> settle(std::int64_t chat) {
    std::string body = message_update(next_settle_id_++, chat, "settle");
    const Response answer = co_await post(std::move(body));
    EXPECT_EQ(answer.result(), http::status::ok);
    const auto settled = [this] { return finished("settle"); };
    co_await eventually(settled, "the chat settled");
  }

  [[nodiscard]] bool started(const std::string& label) const {
    return std::find(started_.begin(), started_.end(), label) != started_.end();
  }
  [[nodiscard]] bool finished(const std::string& label) const {
    return std::find(finished_.begin(), finished_.end(), label) != finished_.end();
  }
  [[nodiscard]] bool in_state(std::int64_t update_id, InboxState state) const {
    const auto entry = inbox_.find(update_id);
    return entry && entry->state == state;
  }
  [[nodiscard]] std::string log_text() const {
    std::string text;
    for (const auto& record : log_.records()) text += record.text + "\n";
    return text;
  }

  asio::awaitable<void> handle(Update update) {
    const std::string label = label_of(update);
    started_.push_back(label);
    if (auto found = gates_.find(label); found != gates_.end()) co_await found->second->wait();
    if (label == "fail") throw framework::Error("the handler failed");
    if (label == "fail-std") throw std::logic_error("not an Error");
    finished_.push_back(label);
  }

  stars::testing::LogCapture log_;
  std::shared_ptr<spdlog::logger> previous_logger_ = spdlog::default_logger();
  asio::io_context io_;
  framework::MemoryInbox inbox_;
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<WebhookServer> server_;
  std::map<std::string, std::unique_ptr<Gate>> gates_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::int64_t next_settle_id_ = 900;
  bool server_done_ = false;
};

TEST_F(WebhookServerTest, AnswersOnceStoredWithoutWaitingForTheHandler) {
  gate("hello");
  run([&]() -> asio::awaitable<void> {
    const std::string body = message_update(1, kChatA, "hello");
    const Response response = co_await post(body);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_FALSE(finished("hello"));
    const auto entry = inbox_.find(1);
    if (!entry) throw std::runtime_error("answered 200 but not stored");
    EXPECT_EQ(entry->state, InboxState::pending);
    EXPECT_EQ(entry->chat, kChatA);
    EXPECT_EQ(entry->raw, body);

    const auto started_hello = [&] { return started("hello"); };
    co_await eventually(started_hello, "the handler started");
    gate("hello").open();
    const auto recorded = [&] { return finished("hello") && in_state(1, InboxState::done); };
    co_await eventually(recorded, "handled and recorded as done");
  });
}

TEST_F(WebhookServerTest, KeepsTheConnectionForTheNextUpdate) {
  run([&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(co_await connect(port()));
    beast::flat_buffer buffer;
    const std::pair<std::int64_t, const char*> updates[] = {{1, "one"}, {2, "two"}, {3, "three"}};
    for (const auto& [update_id, text] : updates) {
      Post post{.body = message_update(update_id, kChatA, text)};
      const Response response = co_await exchange(stream, buffer, std::move(post));
      EXPECT_EQ(response.result(), http::status::ok);
      EXPECT_TRUE(response.keep_alive());
    }
    const auto all_handled = [&] { return finished_.size() == 3; };
    co_await eventually(all_handled, "all handled");
  });
  EXPECT_THAT(finished_, ElementsAre("one", "two", "three"));
}

TEST_F(WebhookServerTest, RefusedRequestsAreNeitherStoredNorHandled) {
  const std::string body = message_update(1, kChatA, "intruder");
  const struct {
    const char* what;
    Post post;
    http::status expected;
  } cases[] = {
      {"wrong secret",
       {.body = body, .secret = "Webhook_secret-0123456789abcdefABCDEX"},
       http::status::unauthorized},
      {"no secret", {.body = body, .secret = std::nullopt}, http::status::unauthorized},
      {"shorter secret", {.body = body, .secret = "Webhook"}, http::status::unauthorized},
      {"another path", {.body = body, .target = "/other"}, http::status::not_found},
      {"GET", {.body = "", .method = http::verb::get}, http::status::method_not_allowed},
      {"a form",
       {.body = "update_id=1", .content_type = "application/x-www-form-urlencoded"},
       http::status::unsupported_media_type},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Post post = c.post;
      const Response response = co_await post_once(port(), std::move(post));
      EXPECT_EQ(response.result(), c.expected);
      EXPECT_FALSE(response.keep_alive());
    }
    EXPECT_FALSE(inbox_.find(1));
    co_await settle(kChatA);
  });
  EXPECT_THAT(started_, ElementsAre("settle"));
  EXPECT_THAT(log_text(), Not(HasSubstr(kSecret)));
}

TEST_F(WebhookServerTest, BadFramingIs400) {
  const std::string secret_line = "X-Telegram-Bot-Api-Secret-Token: " + kSecret + "\r\n";
  const std::string body = message_update(1, kChatA, "framing");
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"not a request line", "HELLO THERE\r\n\r\n"},
      {"unknown HTTP version", "POST /hook HTTP/1.x\r\nHost: h\r\n" + secret_line + "\r\n"},
      {"a header line without a colon", "POST /hook HTTP/1.1\r\nHost h\r\n" + secret_line + "\r\n"},
      {"a length that is no number",
       "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line + "Content-Length: ten\r\n\r\n" + body},
      {"a head over 16 KiB", "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line +
                                 "X-Padding: " + std::string(20 * 1024, 'p') + "\r\n\r\n"},
      // Read as having no body, the chunks would be the next request, smuggled past whatever
      // stands in front.
      {"a coding after chunked", "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line +
                                     "Transfer-Encoding: chunked, identity\r\n\r\n" +
                                     one_chunk(body)},
      {"two codings fields", "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line +
                                 "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 one_chunk(body)},
      {"identity with a length",
       "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line + "Transfer-Encoding: identity\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
      {"a folded line", "POST /hook HTTP/1.1\r\nHost: h\r\n" + secret_line +
                            "X-Note: one\r\n two\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const Response response = co_await send_raw(port(), c.bytes);
      EXPECT_EQ(response.result(), http::status::bad_request);
      EXPECT_FALSE(response.keep_alive());
    }
    EXPECT_FALSE(inbox_.find(1));
    co_await settle(kChatA);
  });
  EXPECT_THAT(started_, ElementsAre("settle"));
}

TEST_F(WebhookServerTest, BodyOverTheLimitIs413) {
  start({.max_body_bytes = 1024});
  const std::string large = message_update(1, kChatA, std::string(2000, 'x'));
  const struct {
    const char* what;
    Post post;
  } cases[] = {
      {"declared length", {.body = large}},
      {"chunked", {.body = large, .chunked = true}},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Post post = c.post;
      const Response response = co_await post_once(port(), std::move(post));
      EXPECT_EQ(response.result(), http::status::payload_too_large);
    }
    EXPECT_FALSE(inbox_.find(1));
    // Within the limit, chunked too.
    Post small{.body = message_update(2, kChatA, "small"), .chunked = true};
    const Response accepted = co_await post_once(port(), std::move(small));
    EXPECT_EQ(accepted.result(), http::status::ok);
    co_await settle(kChatA);
  });
  EXPECT_THAT(started_, ElementsAre("small", "settle"));
}

TEST_F(WebhookServerTest, OneSlowChatHoldsBackNeitherAnswersNorOtherChats) {
  gate("a1");
  run([&]() -> asio::awaitable<void> {
    // Chat A's first handler hangs; its later updates are still answered at once, in turn on
    // one connection as Telegram would send them.
    beast::tcp_stream chat_a(co_await connect(port()));
    beast::flat_buffer buffer;
    for (std::int64_t update_id = 1; update_id <= 6; ++update_id) {
      Post post{.body = message_update(update_id, kChatA, "a" + std::to_string(update_id))};
      const Response response = co_await exchange(chat_a, buffer, std::move(post));
      EXPECT_EQ(response.result(), http::status::ok) << "a" << update_id;
      EXPECT_TRUE(in_state(update_id, InboxState::pending)) << "a" << update_id;
    }
    const auto a1_started = [&] { return started("a1"); };
    co_await eventually(a1_started, "a1 started");

    const std::pair<std::int64_t, const char*> chat_b_updates[] = {{7, "b1"}, {8, "b2"}};
    for (const auto& [update_id, label] : chat_b_updates) {
      std::string body = message_update(update_id, kChatB, label);
      const Response response = co_await post(std::move(body));
      EXPECT_EQ(response.result(), http::status::ok) << label;
    }
    const auto chat_b_handled = [&] { return finished("b1") && finished("b2"); };
    co_await eventually(chat_b_handled, "chat B handled while chat A hangs");
    EXPECT_FALSE(started("a2")) << "a2 started while a1 was running";

    gate("a1").open();
    const auto chat_a_handled = [&] { return finished("a6"); };
    co_await eventually(chat_a_handled, "chat A handled");
  });
  std::vector<std::string> chat_a;
  std::copy_if(finished_.begin(), finished_.end(), std::back_inserter(chat_a),
               [](const std::string& label) { return label[0] == 'a'; });
  EXPECT_THAT(chat_a, ElementsAre("a1", "a2", "a3", "a4", "a5", "a6"));
}

TEST_F(WebhookServerTest, FailingHandlerDoesNotHoldBackItsChat) {
  run([&]() -> asio::awaitable<void> {
    std::int64_t update_id = 1;
    for (const auto* label : {"fail", "fail-std", "after"}) {
      std::string body = message_update(update_id++, kChatA, label);
      const Response response = co_await post(std::move(body));
      EXPECT_EQ(response.result(), http::status::ok) << label;
    }
    const auto recorded = [&] {
      return in_state(1, InboxState::failed) && in_state(2, InboxState::failed) &&
             in_state(3, InboxState::done);
    };
    co_await eventually(recorded, "the outcomes recorded");
  });
  EXPECT_THAT(finished_, ElementsAre("after"));
  EXPECT_THAT(log_text(), HasSubstr("Update 1 failed: the handler failed"));
}

TEST_F(WebhookServerTest, UpdateTheInboxRefusedIs500AndRunsOnceStoredOnRedelivery) {
  run([&]() -> asio::awaitable<void> {
    const std::string body = message_update(5, kChatA, "stored later");
    inbox_.fail_with("database is locked");
    const Response refused = co_await post(body);
    EXPECT_EQ(refused.result(), http::status::internal_server_error);
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_FALSE(inbox_.find(5));
    EXPECT_THAT(log_text(), HasSubstr("Could not store update 5: database is locked"));

    // Telegram delivers it again, and again should the answer be lost.
    inbox_.fail_with(std::nullopt);
    for (int delivery = 0; delivery < 2; ++delivery) {
      const Response accepted = co_await post(body);
      EXPECT_EQ(accepted.result(), http::status::ok);
    }
    co_await settle(kChatA);
    const auto recorded = [&] { return in_state(5, InboxState::done); };
    co_await eventually(recorded, "recorded as done");
  });
  EXPECT_THAT(started_, ElementsAre("stored later", "settle"));
}

TEST_F(WebhookServerTest, UpdateDeliveredAgainIsHandledOnce) {
  gate("twice");
  run([&]() -> asio::awaitable<void> {
    const std::string body = message_update(1, kChatA, "twice");
    // Again while its handler runs (the first answer was lost, say), and again once handled.
    for (int delivery = 0; delivery < 2; ++delivery) {
      const Response response = co_await post(body);
      EXPECT_EQ(response.result(), http::status::ok);
    }
    gate("twice").open();
    const auto handled = [&] { return in_state(1, InboxState::done); };
    co_await eventually(handled, "handled");
    const Response late = co_await post(body);
    EXPECT_EQ(late.result(), http::status::ok);
    co_await settle(kChatA);
  });
  EXPECT_THAT(started_, ElementsAre("twice", "settle"));
}

TEST_F(WebhookServerTest, UnreadableUpdatesAreAnswered200AndNeverHandled) {
  const struct {
    const char* what;
    std::string body;
    std::optional<std::int64_t> kept_as;  // stored as unreadable under this id; none: skipped
  } cases[] = {
      {"not JSON but shows its update_id", R"({"update_id": 41, "message": {"text": "cut)", 41},
      {"an update that cannot be read",
       R"({"update_id":42,"message":{"message_id":1,"date":1717000000,"text":"no chat"}})", 42},
      {"not JSON and no update_id", "<html>502 Bad Gateway</html>", std::nullopt},
      {"JSON without an update_id", R"({"message":{}})", std::nullopt},
      {"an update_id that is no integer", R"({"update_id":"43","message":{}})", std::nullopt},
      {"JSON but no object", R"([{"update_id":44}])", std::nullopt},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::string body = c.body;
      const Response response = co_await post(std::move(body));
      EXPECT_EQ(response.result(), http::status::ok);
      if (!c.kept_as) continue;
      const auto entry = inbox_.find(*c.kept_as);
      if (!entry) {
        ADD_FAILURE() << "not stored";
        continue;
      }
      EXPECT_EQ(entry->state, InboxState::unreadable);
      EXPECT_EQ(entry->raw, c.body);
      EXPECT_TRUE(entry->last_error);
    }
    EXPECT_THAT(inbox_.find(41).value_or(framework::InboxEntry{}).last_error.value_or(""),
                HasSubstr("not JSON"));
    co_await settle(kChatA);
    const framework::InboxCounts counts = co_await inbox_.counts();
    EXPECT_EQ(counts.unreadable, 2U);
    EXPECT_EQ(counts.pending + counts.failed, 0U);
  });
  EXPECT_THAT(started_, ElementsAre("settle"));
}

TEST_F(WebhookServerTest, PreCheckoutQueryIsHandledAtOnceWhateverWaits) {
  // One chat at a time: chat B waits for chat A's slot, the query must not.
  start({}, {.max_concurrent_chats = 1});
  gate("a1");
  run([&]() -> asio::awaitable<void> {
    std::string a1 = message_update(1, kChatA, "a1");
    EXPECT_EQ((co_await post(std::move(a1))).result(), http::status::ok);
    const auto a1_started = [&] { return started("a1"); };
    co_await eventually(a1_started, "a1 started");
    std::string b1 = message_update(2, kChatB, "b1");
    EXPECT_EQ((co_await post(std::move(b1))).result(), http::status::ok);

    std::string query = pre_checkout_update(3, kChatA);
    const Response response = co_await post(std::move(query));
    EXPECT_EQ(response.result(), http::status::ok);
    const auto query_handled = [&] { return finished("pre_checkout"); };
    co_await eventually(query_handled, "the query handled while the chats wait");
    EXPECT_TRUE(inbox_.find(3));
    EXPECT_FALSE(started("b1"));

    // One that cannot be stored is answered 500, as every update, so that Telegram delivers it
    // again; it is handled all the same (a checkout needs no storage), and not again once
    // stored.
    std::string second_query = pre_checkout_update(4, kChatA);
    inbox_.fail_with("disk I/O error");
    const Response while_failing = co_await post(second_query);
    inbox_.fail_with(std::nullopt);
    EXPECT_EQ(while_failing.result(), http::status::internal_server_error);
    const auto second_handled = [&] { return finished_.size() == 2; };
    co_await eventually(second_handled, "the second query handled while it cannot be stored");
    const Response again = co_await post(std::move(second_query));
    EXPECT_EQ(again.result(), http::status::ok);
    const auto second_stored = [&] { return inbox_.find(4).has_value(); };
    co_await eventually(second_stored, "the second query stored");

    gate("a1").open();
    const auto chats_handled = [&] { return finished("b1"); };
    co_await eventually(chats_handled, "the chats handled");
  });
  EXPECT_THAT(finished_, ElementsAre("pre_checkout", "pre_checkout", "a1", "b1"));
}

TEST_F(WebhookServerTest, StopAnswersLateRequests503AndEndsWithTheLastConnection) {
  // A grace that never runs out here: run() must end because the connections are gone.
  start({.shutdown_grace = kForever});
  gate("slow");
  run([&]() -> asio::awaitable<void> {
    // An idle keep-alive connection whose update is still being handled.
    beast::tcp_stream idle(co_await connect(port()));
    beast::flat_buffer idle_buffer;
    Post slow{.body = message_update(1, kChatA, "slow")};
    EXPECT_EQ((co_await exchange(idle, idle_buffer, std::move(slow))).result(), http::status::ok);
    // A request whose body is still arriving.
    beast::tcp_stream late(co_await connect(port()));
    const std::string late_body = message_update(2, kChatB, std::string(2 * kSentPart, 'x'));
    co_await begin_request(late, late_body, kSentPart);

    server_->stop();
    const auto idle_end = co_await next_from_server(idle, idle_buffer);
    EXPECT_TRUE(closed_by_server(idle_end)) << "the idle connection: " << idle_end.message();
    tcp::socket refused(io_.get_executor());
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port());
    boost::system::error_code connect_error;
    co_await refused.async_connect(endpoint,
                                   asio::redirect_error(asio::use_awaitable, connect_error));
    EXPECT_TRUE(connect_error) << "a connection was accepted after stop()";
    EXPECT_FALSE(server_done_) << "run() ended while a request was still arriving";

    const std::string rest = late_body.substr(kSentPart);
    co_await asio::async_write(late, asio::buffer(rest), asio::use_awaitable);
    beast::flat_buffer late_buffer;
    const Response answer = co_await read_answer(late, late_buffer);
    EXPECT_EQ(answer.result(), http::status::service_unavailable);
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_FALSE(inbox_.find(2));

    // The handlers are the runner's to wait for, not the server's.
    const auto server_stopped = [&] { return server_done_; };
    co_await eventually(server_stopped, "run() ended");
    EXPECT_TRUE(started("slow"));
    EXPECT_FALSE(finished("slow"));
  });
  EXPECT_TRUE(in_state(1, InboxState::done));
}

TEST_F(WebhookServerTest, StopCutsOffARequestUnfinishedAfterTheGrace) {
  start({.shutdown_grace = std::chrono::milliseconds(100)});
  run([&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(co_await connect(port()));
    const std::string body = message_update(1, kChatA, std::string(2 * kSentPart, 'x'));
    co_await begin_request(stream, body, kSentPart);
    server_->stop();
    const auto server_stopped = [&] { return server_done_; };
    co_await eventually(server_stopped, "run() ended after the grace");

    // Unanswered, so that Telegram delivers it again.
    beast::flat_buffer buffer;
    const auto end = co_await next_from_server(stream, buffer);
    EXPECT_TRUE(closed_by_server(end)) << end.message();
    EXPECT_FALSE(inbox_.find(1));
  });
  EXPECT_TRUE(started_.empty());
}

// Connections that never show the secret, silent or sending a head a byte at a time, may not
// take the place of Telegram's: at the cap the oldest of them is closed for a new one, and a
// connection that has sent the secret is never closed to make room.
TEST_F(WebhookServerTest, AFloodOfIdleOrSlowConnectionsCostsTelegramNothing) {
  constexpr std::size_t kCap = 8;
  constexpr std::size_t kFlood = 40;
  start({.max_connections = kCap});
  run([&]() -> asio::awaitable<void> {
    // Telegram's connection, kept alive from before the flood.
    beast::tcp_stream telegram(co_await connect(port()));
    beast::flat_buffer telegram_buffer;
    Post first{.body = message_update(1, kChatA, "before")};
    EXPECT_EQ((co_await exchange(telegram, telegram_buffer, std::move(first))).result(),
              http::status::ok);

    const std::string partial_head = "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<tcp::socket> flood;
    for (std::size_t index = 0; index < kFlood; ++index) {
      flood.push_back(co_await connect(port()));
      if (index % 2 == 1) {
        co_await asio::async_write(flood.back(), asio::buffer(partial_head), asio::use_awaitable);
      }
      // The server never holds more than its cap (this test's own ends are not counted).
      const auto within_cap = [&] { return open_server_ends(port()) <= kCap; };
      co_await eventually(within_cap, "the server held no more connections than its cap");
    }

    Post during{.body = message_update(2, kChatA, "during")};
    EXPECT_EQ((co_await exchange(telegram, telegram_buffer, std::move(during))).result(),
              http::status::ok);
    // A new connection of Telegram's gets in too.
    Post fresh{.body = message_update(3, kChatB, "fresh")};
    EXPECT_EQ((co_await post_once(port(), std::move(fresh))).result(), http::status::ok);
    co_await settle(kChatA);
    co_await settle(kChatB);
  });
  EXPECT_THAT(started_, ElementsAre("before", "during", "fresh", "settle", "settle"));
  EXPECT_THAT(log_text(), HasSubstr("at its cap of 8 connections"));
}

TEST_F(WebhookServerTest, AtTheCapWithEveryConnectionTrustedTheNewOneIsClosed) {
  start({.max_connections = 2});
  run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<beast::tcp_stream>> trusted;
    std::vector<beast::flat_buffer> buffers(2);
    for (std::int64_t id = 1; id <= 2; ++id) {
      trusted.push_back(std::make_unique<beast::tcp_stream>(co_await connect(port())));
      Post post{.body = message_update(id, kChatA, "trusted")};
      EXPECT_EQ((co_await exchange(*trusted.back(), buffers[id - 1], std::move(post))).result(),
                http::status::ok);
    }
    beast::tcp_stream newcomer(co_await connect(port()));
    beast::flat_buffer newcomer_buffer;
    const auto end = co_await next_from_server(newcomer, newcomer_buffer);
    EXPECT_TRUE(closed_by_server(end)) << end.message();
    Post again{.body = message_update(3, kChatA, "again")};
    EXPECT_EQ((co_await exchange(*trusted.front(), buffers.front(), std::move(again))).result(),
              http::status::ok);
  });
}

// A head has head_timeout: a connection that sends nothing, or trickles its head, is closed long
// before io_timeout; one that has shown the secret may idle between requests for io_timeout.
TEST_F(WebhookServerTest, AHeadThatTakesLongerThanTheHeadTimeoutClosesTheConnection) {
  start({.io_timeout = kForever, .head_timeout = std::chrono::milliseconds(300)});
  run([&]() -> asio::awaitable<void> {
    beast::tcp_stream silent(co_await connect(port()));

    beast::tcp_stream trickling(co_await connect(port()));
    const std::string head = request_head(10);
    boost::system::error_code trickle_error;
    for (std::size_t sent = 0; sent < head.size() && !trickle_error; ++sent) {
      co_await asio::async_write(trickling, asio::buffer(head.data() + sent, 1),
                                 asio::redirect_error(asio::use_awaitable, trickle_error));
      co_await pause(std::chrono::milliseconds(50));
    }
    beast::flat_buffer buffer;
    EXPECT_TRUE(closed_by_server(co_await next_from_server(trickling, buffer)));
    EXPECT_TRUE(closed_by_server(co_await next_from_server(silent, buffer)));

    beast::tcp_stream telegram(co_await connect(port()));
    beast::flat_buffer telegram_buffer;
    Post first{.body = message_update(1, kChatA, "first")};
    EXPECT_EQ((co_await exchange(telegram, telegram_buffer, std::move(first))).result(),
              http::status::ok);
    co_await pause(std::chrono::milliseconds(700));
    Post later{.body = message_update(2, kChatA, "later")};
    EXPECT_EQ((co_await exchange(telegram, telegram_buffer, std::move(later))).result(),
              http::status::ok);
  });
  EXPECT_THAT(started_, ElementsAre("first", "later"));
}

TEST_F(WebhookServerTest, ListensOnlyOnItsAddress) {
  // All of 127.0.0.0/8 reaches this host on Linux: a server bound to every address would answer
  // on 127.0.0.2 too.
  {
    tcp::acceptor probe(io_);
    boost::system::error_code probe_error;
    probe.open(tcp::v4(), probe_error);
    if (!probe_error) probe.bind({asio::ip::make_address("127.0.0.2"), 0}, probe_error);
    if (probe_error) GTEST_SKIP() << "127.0.0.2 is not usable here: " << probe_error.message();
  }
  start();  // 127.0.0.1 by default
  run([&]() -> asio::awaitable<void> {
    tcp::socket other(io_.get_executor());
    const tcp::endpoint elsewhere(asio::ip::make_address("127.0.0.2"), port());
    boost::system::error_code connect_error;
    co_await other.async_connect(elsewhere,
                                 asio::redirect_error(asio::use_awaitable, connect_error));
    EXPECT_TRUE(connect_error);
    std::string body = message_update(1, kChatA, "here");
    EXPECT_EQ((co_await post(std::move(body))).result(), http::status::ok);
  });
}

}  // namespace
