#include "framework/transport/polling.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "framework/errors.hpp"
#include "scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using framework::transport::BotApiClient;
using framework::transport::Poller;
using framework::transport::PollingConfig;
using framework::types::Update;
using transport_test::CapturedLog;
using transport_test::Event;
using transport_test::ReceivedRequest;
using transport_test::Reply;
using transport_test::ScriptedServer;
using Awaitable = asio::awaitable<void>;

constexpr std::int64_t kChatA = 1001;
constexpr std::int64_t kChatB = 1002;
constexpr std::int64_t kChatC = 1003;

json::value message_update(std::int64_t update_id, std::int64_t chat, const std::string& text) {
  json::object user{{"id", chat}, {"is_bot", false}, {"first_name", "U"}};
  return json::object{
      {"update_id", update_id},
      {"message", json::object{{"message_id", update_id},
                               {"date", 1717000000},
                               {"chat", json::object{{"id", chat}, {"type", "private"}}},
                               {"from", user},
                               {"text", text}}}};
}

json::value pre_checkout_update(std::int64_t update_id, std::int64_t user) {
  return json::object{
      {"update_id", update_id},
      {"pre_checkout_query",
       json::object{{"id", "pcq-" + std::to_string(update_id)},
                    {"from", json::object{{"id", user}, {"is_bot", false}, {"first_name", "U"}}},
                    {"currency", "XTR"},
                    {"total_amount", 100},
                    {"invoice_payload", "stars:100"}}}};
}

// getUpdates as Telegram answers it: an offset confirms (forgets) every update below it, the
// rest is sent again until confirmed, and with nothing to send the answer waits up to `timeout`.
class FakeTelegram {
public:
  struct Poll {
    std::optional<std::int64_t> offset;
    std::optional<std::int64_t> limit;
    std::int64_t timeout = 0;
  };

  explicit FakeTelegram(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  void add(json::value update) {
    updates_.push_back(std::move(update));
    wake();
  }
  // The next getUpdates answers get these instead.
  void fail_next(Reply reply) { failures_.push_back(std::move(reply)); }
  void shutdown() {
    closed_ = true;
    wake();
  }
  // From now on a getUpdates that only confirms (limit 1, timeout 0) is never answered.
  void stop_answering_confirmations() { silent_confirmations_ = true; }

  [[nodiscard]] const std::vector<Poll>& polls() const noexcept { return polls_; }

  asio::awaitable<Reply> answer(const ReceivedRequest& request) {
    if (request.method != "getUpdates") co_return Reply::ok(true);
    const json::object& params = request.body.as_object();
    Poll poll;
    if (const auto* offset = params.if_contains("offset")) poll.offset = offset->as_int64();
    if (const auto* limit = params.if_contains("limit")) poll.limit = limit->as_int64();
    if (const auto* timeout = params.if_contains("timeout")) poll.timeout = timeout->as_int64();
    polls_.push_back(poll);
    if (silent_confirmations_ && poll.limit == 1 && poll.timeout == 0) {
      asio::steady_timer forever(executor_, std::chrono::hours(1));
      waiters_.push_back(&forever);
      while (!closed_) {
        boost::system::error_code woken;
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, woken));
      }
      std::erase(waiters_, &forever);
      co_return Reply::ok(json::array{});
    }
    if (!failures_.empty()) {
      Reply failure = std::move(failures_.front());
      failures_.pop_front();
      co_return failure;
    }
    if (poll.offset) {
      std::erase_if(updates_, [&](const json::value& update) {
        return update.at("update_id").as_int64() < *poll.offset;
      });
    }
    asio::steady_timer timer(executor_,
                             std::chrono::steady_clock::now() + std::chrono::seconds(poll.timeout));
    waiters_.push_back(&timer);
    while (!closed_ && updates_.empty() && std::chrono::steady_clock::now() < timer.expiry()) {
      boost::system::error_code woken;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
    std::erase(waiters_, &timer);
    json::array batch;
    for (const auto& update : updates_) {
      if (poll.limit && static_cast<std::int64_t>(batch.size()) >= *poll.limit) break;
      batch.push_back(update);
    }
    co_return Reply::ok(std::move(batch));
  }

private:
  void wake() {
    for (auto* timer : waiters_) timer->cancel();
  }

  asio::any_io_executor executor_;
  std::vector<json::value> updates_;
  std::deque<Reply> failures_;
  std::vector<Poll> polls_;
  std::vector<asio::steady_timer*> waiters_;
  bool closed_ = false;
  bool silent_confirmations_ = false;
};

class PollerTest : public ::testing::Test {
protected:
  PollingConfig polling(std::size_t max_chats = 64) const {
    PollingConfig config;
    config.timeout_seconds = 30;  // stop() has to cut this short, or the test hangs
    config.max_concurrent_chats = max_chats;
    config.shutdown_grace = std::chrono::seconds(5);
    config.redelivery_pause = std::chrono::milliseconds(20);
    config.first_retry_delay = std::chrono::milliseconds(10);
    config.max_retry_delay = std::chrono::milliseconds(40);
    return config;
  }

  void run(std::function<Awaitable()> body) {
    transport_test::run_to_completion(
        io_, body(),
        [this] {
          fake_.shutdown();
          server_.stop();
        },
        std::chrono::seconds(20));
  }

  // Asserts that the last getUpdates confirmed everything below `offset` without waiting.
  void expect_confirmed(std::int64_t offset) const {
    ASSERT_FALSE(fake_.polls().empty());
    const auto& last = fake_.polls().back();
    EXPECT_EQ(last.offset, offset);
    EXPECT_EQ(last.limit, 1);
    EXPECT_EQ(last.timeout, 0);
  }

  static std::string text_of(const Update& update) {
    if (update.message && update.message->text) return *update.message->text;
    if (update.pre_checkout_query) return "pcq";
    return "?";
  }

  asio::io_context io_;
  FakeTelegram fake_{io_.get_executor()};
  ScriptedServer server_{io_.get_executor(),
                         [this](const ReceivedRequest& request) { return fake_.answer(request); }};
  BotApiClient client_{io_.get_executor(),
                       {.token = "42:secret",
                        .base_url = server_.base_url(),
                        .connect_timeout = std::chrono::seconds(2),
                        .request_timeout = std::chrono::seconds(5)}};
};

TEST_F(PollerTest, ChatsRunSideBySideEachInTheOrderReceived) {
  const std::vector<std::pair<std::int64_t, std::string>> sent = {{kChatA, "a1"}, {kChatB, "b1"},
                                                                  {kChatA, "a2"}, {kChatB, "b2"},
                                                                  {kChatA, "a3"}, {kChatB, "b3"}};
  for (std::size_t i = 0; i < sent.size(); ++i) {
    fake_.add(message_update(static_cast<std::int64_t>(i + 1), sent[i].first, sent[i].second));
  }
  std::map<std::int64_t, std::vector<std::string>> order;
  std::map<std::int64_t, int> running;
  std::map<std::string, int> times_handled;
  Event b1_started(io_.get_executor());
  bool a1_saw_b1 = false;
  Poller* poller = nullptr;
  Poller instance(
      client_,
      [&](Update update) -> Awaitable {
        const std::int64_t chat = update.message->chat.id;
        const std::string text = text_of(update);
        EXPECT_EQ(++running[chat], 1) << "two updates of chat " << chat << " at once";
        ++times_handled[text];
        if (text == "b1") b1_started.set();
        if (text == "a1") {
          co_await b1_started.wait();  // would never return if chats ran one after another
          a1_saw_b1 = true;
        }
        for (int i = 0; i < 3; ++i) co_await transport_test::yield();
        order[chat].push_back(text);
        --running[chat];
        if (order[kChatA].size() + order[kChatB].size() == sent.size()) poller->stop();
      },
      polling());
  poller = &instance;
  run([&]() -> Awaitable { co_await instance.run(); });

  EXPECT_TRUE(a1_saw_b1);
  EXPECT_EQ(order[kChatA], (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(order[kChatB], (std::vector<std::string>{"b1", "b2", "b3"}));
  for (const auto& [text, times] : times_handled) EXPECT_EQ(times, 1) << text;
  expect_confirmed(7);
}

TEST_F(PollerTest, PreCheckoutQueryIsHandledWhileEveryChatSlotIsBusy) {
  fake_.add(message_update(1, kChatA, "a"));
  fake_.add(message_update(2, kChatB, "b"));
  std::vector<std::string> events;
  Event answered(io_.get_executor());
  Poller* poller = nullptr;
  Poller instance(
      client_,
      [&](Update update) -> Awaitable {
        const std::string text = text_of(update);
        if (text == "a") {
          events.push_back("a started");
          // The query arrives only now, while chat A holds the only slot and B waits for it.
          fake_.add(pre_checkout_update(3, kChatA));
          co_await answered.wait();
          events.push_back("a done");
        } else if (text == "pcq") {
          events.push_back("pcq");
          answered.set();
        } else {
          events.push_back(text);
          poller->stop();
        }
      },
      polling(/*max_chats=*/1));
  poller = &instance;
  run([&]() -> Awaitable { co_await instance.run(); });

  EXPECT_EQ(events, (std::vector<std::string>{"a started", "pcq", "a done", "b"}));
  expect_confirmed(4);
}

TEST_F(PollerTest, UnreadableUpdateAndFailingHandlerDoNotHoldTheOffsetBack) {
  CapturedLog log;
  fake_.add(message_update(1, kChatA, "ok"));
  fake_.add(json::parse(R"({"update_id":2,"message":{"message_id":9,"text":"no chat"}})"));
  fake_.add(message_update(3, kChatA, "throws"));
  fake_.add(message_update(4, kChatB, "ok too"));
  std::vector<std::string> handled;
  Poller* poller = nullptr;
  Poller instance(
      client_,
      [&](Update update) -> Awaitable {
        handled.push_back(text_of(update));
        if (handled.size() == 3) poller->stop();
        if (text_of(update) == "throws") throw std::runtime_error("handler broke");
        co_return;
      },
      polling());
  poller = &instance;
  run([&]() -> Awaitable { co_await instance.run(); });

  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"ok", "ok too", "throws"}));
  expect_confirmed(5);
  const std::string logged = log.text();
  EXPECT_NE(logged.find("Skipping update 2: update.message.date"), std::string::npos) << logged;
  EXPECT_NE(logged.find("handler broke"), std::string::npos) << logged;
}

TEST_F(PollerTest, StopConfirmsOnlyWhatWasHandled) {
  fake_.add(message_update(1, kChatA, "quick"));
  fake_.add(message_update(2, kChatB, "stuck"));
  fake_.add(message_update(3, kChatC, "quick too"));
  Event never(io_.get_executor());
  int finished = 0;
  bool stuck_was_cancelled = false;
  Poller* poller = nullptr;
  auto config = polling();
  config.shutdown_grace = std::chrono::seconds(0);
  Poller instance(
      client_,
      [&](Update update) -> Awaitable {
        if (text_of(update) == "stuck") {
          try {
            co_await never.wait();
          } catch (...) {
            stuck_was_cancelled = true;
            throw;
          }
        }
        if (++finished == 2) poller->stop();
      },
      config);
  poller = &instance;
  run([&]() -> Awaitable { co_await instance.run(); });

  EXPECT_TRUE(stuck_was_cancelled);
  // Update 3 was handled, but confirming it would also confirm update 2, which was not.
  expect_confirmed(2);
}

TEST_F(PollerTest, StopEndsALongPollInProgress) {
  Poller instance(
      client_, [](Update) -> Awaitable { co_return; }, polling());
  run([&]() -> Awaitable {
    Event finished(io_.get_executor());
    asio::co_spawn(
        io_, [&]() -> Awaitable { co_await instance.run(); },
        [&](std::exception_ptr error) {
          EXPECT_FALSE(error);
          finished.set();
        });
    while (fake_.polls().empty()) co_await transport_test::yield();
    instance.stop();
    co_await finished.wait();
  });
  // Nothing was handled, so there is nothing to confirm.
  ASSERT_EQ(fake_.polls().size(), 1u);
  EXPECT_EQ(fake_.polls()[0].timeout, 30);
}

TEST_F(PollerTest, StopDoesNotWaitForAConfirmationThatNeverComes) {
  // A client that would wait an hour for the answer: only the poller's own bound can end run().
  BotApiClient patient_client{io_.get_executor(),
                              {.token = "42:secret",
                               .base_url = server_.base_url(),
                               .request_timeout = std::chrono::hours(1)}};
  auto config = polling();
  config.confirm_timeout = std::chrono::milliseconds(50);
  Poller instance(
      patient_client, [](Update) -> Awaitable { co_return; }, config);
  fake_.add(message_update(1, 10, "a"));
  fake_.stop_answering_confirmations();
  run([&]() -> Awaitable {
    Event finished(io_.get_executor());
    asio::co_spawn(
        io_, [&]() -> Awaitable { co_await instance.run(); },
        [&](std::exception_ptr error) {
          EXPECT_FALSE(error);
          finished.set();
        });
    while (instance.confirmed_offset() != 2) co_await transport_test::yield();
    instance.stop();
    co_await finished.wait();
  });
  expect_confirmed(2);  // asked for, never answered
}

TEST_F(PollerTest, FailingGetUpdatesIsRetried) {
  fake_.fail_next(Reply::error(409, "Conflict: terminated by other getUpdates request"));
  fake_.fail_next(Reply::raw(502, "<html>Bad Gateway</html>"));
  fake_.fail_next(Reply::error(500, "Internal Server Error"));
  fake_.add(message_update(1, kChatA, "hello"));
  std::vector<std::string> handled;
  Poller* poller = nullptr;
  Poller instance(
      client_,
      [&](Update update) -> Awaitable {
        handled.push_back(text_of(update));
        poller->stop();
        co_return;
      },
      polling());
  poller = &instance;
  run([&]() -> Awaitable { co_await instance.run(); });

  EXPECT_EQ(handled, std::vector<std::string>{"hello"});
  EXPECT_GE(fake_.polls().size(), 5u);  // three failures, the update, the confirmation
  expect_confirmed(2);
}

TEST_F(PollerTest, CancellationInsideAHandlerEndsTheRun) {
  fake_.add(message_update(1, kChatA, "cancelled"));
  Poller instance(
      client_,
      [](Update) -> Awaitable {
        throw framework::Cancelled{};
        co_return;
      },
      polling());
  bool cancelled = false;
  run([&]() -> Awaitable {
    try {
      co_await instance.run();
    } catch (const framework::Cancelled&) {
      cancelled = true;
    }
  });
  EXPECT_TRUE(cancelled);
  // The cancelled update was not handled, so it is not confirmed.
  for (const auto& poll : fake_.polls()) EXPECT_FALSE(poll.offset);
}

}  // namespace
