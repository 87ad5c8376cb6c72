#include "framework/webhook/webhook_server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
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
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using framework::types::Update;
using framework::webhook::WebhookConfig;
using framework::webhook::WebhookServer;
using tcp = asio::ip::tcp;
using Response = http::response<http::string_body>;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kSecret = "Webhook_secret-0123456789abcdefABCDEF";
constexpr std::int64_t kChatA = 1001;
constexpr std::int64_t kChatB = 1002;
constexpr auto kHangLimit = std::chrono::seconds(30);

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
// instead of hanging it.
asio::awaitable<void> eventually(const std::function<bool()>& done, const std::string& what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("never: " + what);
    co_await pause(std::chrono::milliseconds(2));
  }
}

// A handler blocks on a gate until the test opens it; a cancelled wait throws as cancellation
// does, so the server sees its own cancellation.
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
};

asio::awaitable<Response> exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                   Post post) {
  http::request<http::string_body> request{post.method, post.target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (post.secret) request.set("X-Telegram-Bot-Api-Secret-Token", *post.secret);
  request.body() = std::move(post.body);
  if (post.chunked) {
    request.chunked(true);
  } else {
    request.prepare_payload();
  }
  co_await http::async_write(stream, request, asio::use_awaitable);
  Response response;
  co_await http::async_read(stream, buffer, response, asio::use_awaitable);
  co_return response;
}

// One request on a connection of its own.
asio::awaitable<Response> post_once(std::uint16_t port, Post post) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  co_await stream.async_connect(endpoint, asio::use_awaitable);
  beast::flat_buffer buffer;
  co_return co_await exchange(stream, buffer, std::move(post));
}

class WebhookServerTest : public ::testing::Test {
protected:
  WebhookServerTest() { spdlog::set_default_logger(log_.logger); }
  ~WebhookServerTest() override { spdlog::set_default_logger(previous_logger_); }

  void start_server(WebhookConfig config = {}) {
    config.secret_token = kSecret;
    config.path = "/hook";
    server_ = std::make_unique<WebhookServer>(
        io_.get_executor(), std::move(config),
        [this](Update update) { return handle(std::move(update)); });
  }

  // Runs the server and the scenario; the server is stopped when the scenario ends, and both
  // must be over within the hang limit.
  void run(const std::function<asio::awaitable<void>()>& scenario) {
    if (!server_) start_server();
    std::exception_ptr scenario_failure;
    std::exception_ptr server_failure;
    bool server_done = false;
    asio::co_spawn(io_, server_->run(), [&](std::exception_ptr error) {
      server_failure = error;
      server_done = true;
    });
    asio::co_spawn(io_, scenario(), [&](std::exception_ptr error) {
      scenario_failure = error;
      for (auto& [label, gate] : gates_) gate->open();
      server_->stop();
    });
    io_.run_for(kHangLimit);
    ASSERT_TRUE(server_done) << "the server did not stop";
    if (scenario_failure) std::rethrow_exception(scenario_failure);
    if (server_failure) std::rethrow_exception(server_failure);
  }

  // Handlers of updates whose label has a gate wait for it.
  Gate& gate(const std::string& label) {
    auto& slot = gates_[label];
    if (!slot) slot = std::make_unique<Gate>(io_.get_executor());
    return *slot;
  }

  // Starts a request in the background; its answer lands in the returned slot.
  std::shared_ptr<std::optional<Response>> post_in_background(Post post) {
    auto answer = std::make_shared<std::optional<Response>>();
    asio::co_spawn(io_, post_once(server_->port(), std::move(post)),
                   [answer](std::exception_ptr error, Response response) {
                     if (!error) answer->emplace(std::move(response));
                   });
    return answer;
  }

  [[nodiscard]] bool started(const std::string& label) const {
    return std::find(started_.begin(), started_.end(), label) != started_.end();
  }
  [[nodiscard]] bool received_by_server(std::int64_t update_id) const {
    return log_text().find("Update " + std::to_string(update_id) + " received") !=
           std::string::npos;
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
  std::map<std::string, std::unique_ptr<Gate>> gates_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
  std::unique_ptr<WebhookServer> server_;
};

TEST_F(WebhookServerTest, AnswersOnceTheHandlerHasFinished) {
  gate("hello");
  run([&]() -> asio::awaitable<void> {
    Post hello{.body = message_update(1, kChatA, "hello")};
    const auto answer = post_in_background(std::move(hello));
    co_await eventually([&] { return started("hello"); }, "the handler started");
    co_await pause(std::chrono::milliseconds(50));
    EXPECT_FALSE(answer->has_value()) << "answered before the handler finished";

    gate("hello").open();
    co_await eventually([&] { return answer->has_value(); }, "answered");
    EXPECT_EQ((*answer)->result(), http::status::ok);
    EXPECT_EQ(finished_, std::vector<std::string>{"hello"});
  });
}

TEST_F(WebhookServerTest, KeepsTheConnectionForTheNextUpdate) {
  run([&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(io_.get_executor());
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server_->port());
    co_await stream.async_connect(endpoint, asio::use_awaitable);
    beast::flat_buffer buffer;
    const std::pair<std::int64_t, const char*> updates[] = {{1, "one"}, {2, "two"}, {3, "three"}};
    for (const auto& [update_id, text] : updates) {
      Post post{.body = message_update(update_id, kChatA, text)};
      const Response response = co_await exchange(stream, buffer, std::move(post));
      EXPECT_EQ(response.result(), http::status::ok);
      EXPECT_TRUE(response.keep_alive());
    }
    EXPECT_EQ(finished_, (std::vector<std::string>{"one", "two", "three"}));
  });
}

TEST_F(WebhookServerTest, RefusedRequestsNeverReachTheHandler) {
  const std::string body = message_update(1, kChatA, "intruder");
  const struct {
    const char* what;
    Post post;
    http::status expected;
  } cases[] = {
      {"wrong secret", {.body = body, .secret = "Webhook_secret-0123456789abcdefABCDEX"},
       http::status::unauthorized},
      {"no secret", {.body = body, .secret = std::nullopt}, http::status::unauthorized},
      {"shorter secret", {.body = body, .secret = "Webhook"}, http::status::unauthorized},
      {"another path", {.body = body, .target = "/other"}, http::status::not_found},
      {"GET", {.body = "", .method = http::verb::get}, http::status::method_not_allowed},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Post post = c.post;
      const Response response = co_await post_once(server_->port(), std::move(post));
      EXPECT_EQ(response.result(), c.expected);
    }
  });
  EXPECT_TRUE(started_.empty());
  EXPECT_THAT(log_text(), Not(HasSubstr(kSecret)));
}

TEST_F(WebhookServerTest, BodyOverTheLimitIs413AndNotHandled) {
  start_server({.max_body_bytes = 1024});
  std::string large = message_update(1, kChatA, std::string(2000, 'x'));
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
      const Response response = co_await post_once(server_->port(), std::move(post));
      EXPECT_EQ(response.result(), http::status::payload_too_large);
    }
    // Within the limit, chunked too.
    Post small{.body = message_update(2, kChatA, "small"), .chunked = true};
    const Response accepted = co_await post_once(server_->port(), std::move(small));
    EXPECT_EQ(accepted.result(), http::status::ok);
  });
  EXPECT_EQ(started_, std::vector<std::string>{"small"});
}

TEST_F(WebhookServerTest, FailingHandlerIsAnswered200) {
  run([&]() -> asio::awaitable<void> {
    for (const auto* label : {"fail", "fail-std"}) {
      Post post{.body = message_update(7, kChatA, label)};
      const Response response = co_await post_once(server_->port(), std::move(post));
      EXPECT_EQ(response.result(), http::status::ok) << label;
    }
    // The chat is not stuck behind the failed update.
    Post after{.body = message_update(8, kChatA, "after")};
    const Response response = co_await post_once(server_->port(), std::move(after));
    EXPECT_EQ(response.result(), http::status::ok);
  });
  EXPECT_EQ(finished_, std::vector<std::string>{"after"});
  EXPECT_THAT(log_text(), HasSubstr("Update 7 failed: the handler failed"));
}

TEST_F(WebhookServerTest, UnreadableUpdateIsAnswered200AndSkipped) {
  const struct {
    const char* what;
    std::string body;
    std::string logged;
  } cases[] = {
      {"not JSON", "{\"update_id\": 41, ", "not JSON"},
      {"a message without its chat",
       R"({"update_id":42,"message":{"message_id":1,"date":1717000000,"text":"x"}})",
       "Skipping update 42"},
      {"no update_id", R"({"message":{}})", "without a readable update_id"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Post post{.body = c.body};
      const Response response = co_await post_once(server_->port(), std::move(post));
      EXPECT_EQ(response.result(), http::status::ok);
      EXPECT_THAT(log_text(), HasSubstr(c.logged));
    }
  });
  EXPECT_TRUE(started_.empty());
}

TEST_F(WebhookServerTest, OneChatInOrderWhileAnotherChatRuns) {
  gate("a1");
  run([&]() -> asio::awaitable<void> {
    Post a1{.body = message_update(1, kChatA, "a1")};
    const auto a1_answer = post_in_background(std::move(a1));
    co_await eventually([&] { return started("a1"); }, "a1 started");

    // Interleaved with chat B; each waits until the server has read it, to fix the order.
    std::vector<std::shared_ptr<std::optional<Response>>> chat_a_answers{a1_answer};
    std::int64_t update_id = 2;
    for (const auto* label : {"b1", "a2", "b2", "a3"}) {
      const std::int64_t chat = label[0] == 'a' ? kChatA : kChatB;
      Post post{.body = message_update(update_id, chat, label)};
      auto answer = post_in_background(std::move(post));
      const std::int64_t id = update_id++;
      co_await eventually([&] { return received_by_server(id); }, std::string(label) + " read");
      if (chat == kChatB) {
        // Chat B is not held back by chat A's running handler.
        co_await eventually([&] { return answer->has_value(); }, std::string(label) + " answered");
        EXPECT_EQ((*answer)->result(), http::status::ok);
      } else {
        chat_a_answers.push_back(answer);
      }
    }
    EXPECT_FALSE(started("a2")) << "a2 started while a1 was running";

    gate("a1").open();
    for (const auto& answer : chat_a_answers) {
      co_await eventually([&] { return answer->has_value(); }, "chat A answered");
      EXPECT_EQ((*answer)->result(), http::status::ok);
    }
  });
  std::vector<std::string> chat_a;
  std::copy_if(finished_.begin(), finished_.end(), std::back_inserter(chat_a),
               [](const std::string& label) { return label[0] == 'a'; });
  EXPECT_EQ(chat_a, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(started_, (std::vector<std::string>{"a1", "b1", "b2", "a2", "a3"}));
}

TEST_F(WebhookServerTest, PreCheckoutQueryDoesNotWaitBehindChats) {
  // One chat at a time: chat B waits for chat A's slot, the query must not.
  start_server({.max_concurrent_chats = 1});
  gate("a1");
  run([&]() -> asio::awaitable<void> {
    Post a1{.body = message_update(1, kChatA, "a1")};
    const auto a1_answer = post_in_background(std::move(a1));
    co_await eventually([&] { return started("a1"); }, "a1 started");
    Post b1{.body = message_update(2, kChatB, "b1")};
    const auto b1_answer = post_in_background(std::move(b1));
    co_await eventually([&] { return received_by_server(2); }, "b1 read");

    Post query{.body = pre_checkout_update(3, kChatA)};
    const Response response = co_await post_once(server_->port(), std::move(query));
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(finished_, std::vector<std::string>{"pre_checkout"});
    EXPECT_FALSE(b1_answer->has_value());

    gate("a1").open();
    co_await eventually([&] { return a1_answer->has_value() && b1_answer->has_value(); },
                        "the chats answered");
  });
  EXPECT_EQ(finished_, (std::vector<std::string>{"pre_checkout", "a1", "b1"}));
}

TEST_F(WebhookServerTest, StopLetsTheHandlerInFlightFinish) {
  gate("slow");
  run([&]() -> asio::awaitable<void> {
    Post slow{.body = message_update(1, kChatA, "slow")};
    const auto answer = post_in_background(std::move(slow));
    co_await eventually([&] { return started("slow"); }, "the handler started");
    server_->stop();

    // New connections are refused from now on.
    beast::tcp_stream late(io_.get_executor());
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), server_->port());
    boost::system::error_code connect_error;
    co_await late.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, connect_error));
    EXPECT_TRUE(connect_error);

    gate("slow").open();
    co_await eventually([&] { return answer->has_value(); }, "answered");
    EXPECT_EQ((*answer)->result(), http::status::ok);
    EXPECT_FALSE((*answer)->keep_alive());
  });
  EXPECT_EQ(finished_, std::vector<std::string>{"slow"});
}

TEST_F(WebhookServerTest, StopCancelsAHandlerPastTheGraceAndAnswers503) {
  start_server({.max_concurrent_chats = 1, .shutdown_grace = std::chrono::milliseconds(100)});
  gate("stuck");
  gate("queued");
  std::shared_ptr<std::optional<Response>> stuck_answer;
  std::shared_ptr<std::optional<Response>> queued_answer;
  run([&]() -> asio::awaitable<void> {
    Post stuck{.body = message_update(1, kChatA, "stuck")};
    stuck_answer = post_in_background(std::move(stuck));
    co_await eventually([&] { return started("stuck"); }, "the handler started");
    // Waits for the only slot, so it is never started.
    Post queued{.body = message_update(2, kChatB, "queued")};
    queued_answer = post_in_background(std::move(queued));
    co_await eventually([&] { return received_by_server(2); }, "queued read");
    server_->stop();
    co_await eventually([&] { return stuck_answer->has_value() && queued_answer->has_value(); },
                        "answered");
  });
  // Telegram delivers both again to the next instance.
  EXPECT_EQ((*stuck_answer)->result(), http::status::service_unavailable);
  EXPECT_EQ((*queued_answer)->result(), http::status::service_unavailable);
  EXPECT_TRUE(finished_.empty());
  EXPECT_FALSE(started("queued"));
}

}  // namespace
