#include "framework/transport/api_client.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "framework/errors.hpp"
#include "scripted_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using framework::transport::BotApiClient;
using framework::transport::ClientConfig;
using transport_test::CapturedLog;
using transport_test::Event;
using transport_test::ReceivedRequest;
using transport_test::Reply;
using transport_test::ScriptedServer;
using Awaitable = asio::awaitable<void>;

// The digits before the colon are what client.id() reports until getMe has been answered.
constexpr const char* kToken = "123456:AAHsecret-Token_Value";
// The part after the colon alone, so that a search finds it even in text that leaves out the id or
// prints it apart from the rest.
constexpr const char* kTokenSecret = "AAHsecret-Token_Value";

// The id 987 differs on purpose from the 123456 in kToken: a test can then tell whether id() came
// from the token or from this answer.
json::value user_json() {
  return json::parse(R"({"id":987,"is_bot":true,"first_name":"Stars","username":"stars_bot"})");
}

// The chat is 42 whatever chat the request named, so a matching chat id in the result shows that
// the answer was parsed, not that the request was echoed.
json::value message_json(std::int64_t message_id = 55) {
  json::object message = json::parse(R"({"date":1717000000,"chat":{"id":42,"type":"private"},
                                         "text":"hi"})")
                             .as_object();
  message["message_id"] = message_id;
  return message;
}

// Arguments of co_await'ed calls are named first: GCC 12 destroys braced temporaries there twice.
Awaitable send_text(BotApiClient& client, std::string text) {
  // The text is taken by value and so lives in the coroutine frame. The client is held by
  // reference and must outlive the awaited call.
  framework::SendMessageParams request{.chat_id = 1, .text = std::move(text)};
  co_await client.send_message(std::move(request));
}

// Answers every method with a plausible result.
Reply success_for(const ReceivedRequest& request) {
  // An empty update list is a complete answer to getUpdates, so a test that needs a long poll to
  // last must hold the reply back itself before it calls this function.
  if (request.method == "getMe") return Reply::ok(user_json());
  if (request.method == "getUpdates") return Reply::ok(json::array());
  if (request.method == "sendMessage" || request.method == "sendInvoice" ||
      request.method == "editMessageText") {
    return Reply::ok(message_json());
  }
  // Covers the methods whose result is a bare flag, such as answerCallbackQuery and
  // answerPreCheckoutQuery.
  return Reply::ok(true);
}

// Owns the event loop, the server and the current script. Clients are locals of the tests, so they
// are destroyed before the loop whose executor they use.
class ApiClientTest : public ::testing::Test {
protected:
  // An empty base_url selects the fixture's own server; the tests of refused connections pass the
  // address of a closed port instead. Both time limits are short enough for a test, and tests that
  // depend on another setting change it on the returned copy.
  ClientConfig config(std::string base_url = {}) const {
    return {.token = kToken,
            .base_url = base_url.empty() ? server_.base_url() : std::move(base_url),
            .connect_timeout = std::chrono::seconds(2),
            .request_timeout = std::chrono::seconds(5)};
  }

  // The coroutine made by body() reads its captures through the lambda stored in `body`, not from
  // its own frame. Keeping `body` as a parameter here holds that lambda alive for as long as the
  // coroutine runs.
  void run(std::function<Awaitable()> body,
           std::chrono::seconds hang_limit = std::chrono::seconds(60)) {
    transport_test::run_to_completion(
        io_, body(),
        [this] {
          // Wakes replies parked in never_answer() before the server is stopped, so that they can
          // finish instead of staying suspended.
          release_.set();
          server_.stop();
        },
        hang_limit);
  }

public:
  // A reply that never comes (until the test ends).
  asio::awaitable<Reply> never_answer() {
    // Public because the reply functions in the CancellationTest cases call it from outside the
    // class. The event is set by the callback in run(), and the `true` that follows comes too late
    // to matter to the test.
    co_await release_.wait();
    co_return Reply::ok(true);
  }

protected:
  // Declared first because release_ and server_ take its executor when they are built; reverse
  // destruction order then takes the loop down after both.
  asio::io_context io_;
  Event release_{io_.get_executor()};
  // Tests replace this before their first call. A reply in progress reads its captures through the
  // lambda stored here, so script_ must not be reassigned while a reply is suspended.
  std::function<asio::awaitable<Reply>(const ReceivedRequest&)> script_ =
      [](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    co_return success_for(request);
  };
  // Looks script_ up anew for each request instead of copying it, which is why a test can assign
  // its script although the server already exists.
  ScriptedServer server_{io_.get_executor(),
                         [this](const ReceivedRequest& request) { return script_(request); }};
};

TEST_F(ApiClientTest, PostsJsonAndReturnsTheResultOnOneKeptAliveConnection) {
  BotApiClient client(io_.get_executor(), config());
  // No call has been made yet, so the id can only come from the token: "123456:..." gives 123456.
  EXPECT_EQ(client.id(), 123456);
  // Kept outside the coroutine because the body the server received is compared with
  // to_json(params) after the run.
  const framework::SendMessageParams params{
      .chat_id = 42,
      .text = "hi",
      .reply_markup = framework::InlineKeyboardMarkup{{{{.text = "Go", .callback_data = "go"}}}}};
  run([&]() -> Awaitable {
    const auto me = co_await client.get_me();
    EXPECT_EQ(me.id, 987);
    EXPECT_EQ(me.username, "stars_bot");
    // The answer to getMe replaces the id taken from the token, 123456 becoming 987.
    EXPECT_EQ(client.id(), 987);

    const auto sent = co_await client.send_message(params);
    EXPECT_EQ(sent.message_id, 55);
    EXPECT_EQ(sent.chat.id, 42);
  });
  // An ASSERT, because the next line reads element 1: getMe is element 0, sendMessage element 1.
  ASSERT_EQ(server_.requests().size(), 2u);
  const auto& request = server_.requests()[1];
  EXPECT_EQ(request.target, std::string("/bot") + kToken + "/sendMessage");
  EXPECT_EQ(request.content_type, "application/json");
  EXPECT_EQ(request.body, json::value(framework::transport::to_json(params)));
  // Two requests on one connection show that it was kept open after the first answer.
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(ApiClientTest, RefusalBecomesTelegramErrorWithItsCodeAndText) {
  const struct {
    int code;
    const char* description;
  } cases[] = {{400, "Bad Request: chat not found"},
               {403, "Forbidden: bot was blocked by the user"},
               {401, "Unauthorized: invalid token specified"}};
  // Shared by the script and the loop below: the loop moves it on, and the script answers with
  // that entry. This works because the calls are made one after another.
  std::size_t current = 0;
  script_ = [&](const ReceivedRequest&) -> asio::awaitable<Reply> {
    co_return Reply::error(cases[current].code, cases[current].description);
  };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    for (current = 0; current < std::size(cases); ++current) {
      const auto& c = cases[current];
      try {
        co_await send_text(client, "x");
        ADD_FAILURE() << "no error for " << c.code;
      } catch (const framework::TelegramError& error) {
        EXPECT_EQ(error.error_code(), c.code);
        EXPECT_STREQ(error.what(), c.description);
        // These refusals advise no wait, so the error must not carry one.
        EXPECT_FALSE(error.retry_after());
      }
    }
  });
}

TEST_F(ApiClientTest, AnswerThatIsNotTheBotApiIsAnOrdinaryError) {
  // HTML from a gateway holds no Bot API error code. The caller must therefore get a plain
  // framework::Error that names the HTTP status, and must not mistake it for a refusal by
  // Telegram.
  script_ = [](const ReceivedRequest&) -> asio::awaitable<Reply> {
    co_return Reply::raw(502, "<html>Bad Gateway</html>");
  };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    try {
      framework::DeleteMessageParams request{.chat_id = 1, .message_id = 2};
      co_await client.delete_message(std::move(request));
      ADD_FAILURE() << "no error";
    } catch (const framework::TelegramError& error) {
      ADD_FAILURE() << "not a refusal by Telegram: " << error.what();
    } catch (const framework::Error& error) {
      EXPECT_NE(std::string(error.what()).find("HTTP 502"), std::string::npos) << error.what();
    }
  });
}

// A 429 is sent again after the advised wait, cut to max_retry_after: an hour obeyed as given
// would hang the test until its time limit. Each chat id gets one 429 first.
TEST_F(ApiClientTest, TooManyRequestsIsSentAgainAfterTheAdvisedWaitCutToTheCap) {
  // In the first case the 1 s wait is below its cap of 60 s and is kept. In the second, 3600 s is
  // cut to 0, so the repeat goes out at once.
  const struct {
    std::int64_t chat_id;
    int advised_seconds;
    std::chrono::seconds cap;
  } cases[] = {{1, 1, std::chrono::seconds(60)}, {2, 3600, std::chrono::seconds(0)}};
  std::map<std::int64_t, int> answered;
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    const std::int64_t chat = request.body.at("chat_id").as_int64();
    // The old count decides: the first request for a chat finds 0 and is refused, the second finds
    // 1 and falls through to success, leaving the count at 2.
    if (answered[chat]++ == 0) {
      for (const auto& c : cases) {
        if (c.chat_id != chat) continue;
        co_return Reply::error(
            429, "Too Many Requests: retry after " + std::to_string(c.advised_seconds),
            c.advised_seconds);
      }
    }
    co_return success_for(request);
  };
  run([&]() -> Awaitable {
    // The cap is part of the configuration a client is built from, so each case gets a client of
    // its own.
    for (const auto& c : cases) {
      auto settings = config();
      settings.max_retry_after = c.cap;
      BotApiClient client(io_.get_executor(), settings);
      framework::SendMessageParams request{.chat_id = c.chat_id, .text = "x"};
      const auto sent = co_await client.send_message(std::move(request));
      EXPECT_EQ(sent.message_id, 55) << c.advised_seconds;
    }
  });
  // Exactly two requests per chat: the refused one and its repeat. A third would mean that a
  // successful answer had been followed by another send.
  EXPECT_EQ(answered, (std::map<std::int64_t, int>{{1, 2}, {2, 2}}));
}

// 2^32 + 1 seconds narrowed to an int would be 1 s; 2^31 a negative wait.
TEST_F(ApiClientTest, ARetryAfterPastTheRangeOfAnIntIsHeldAtItsLargest) {
  script_ = [](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    const bool first = request.body.at("callback_query_id").as_string() == "a";
    const std::string seconds = first ? "4294967297" : "2147483648";
    co_return Reply::raw(429, R"({"ok":false,"error_code":429,"description":"Too Many Requests",)"
                              R"("parameters":{"retry_after":)" +
                                  seconds + "}}");
  };
  auto settings = config();
  settings.max_429_retries = 0;
  BotApiClient client(io_.get_executor(), settings);
  run([&]() -> Awaitable {
    for (const char* query : {"a", "b"}) {
      try {
        framework::AnswerCallbackQueryParams request{.callback_query_id = query};
        co_await client.answer_callback_query(std::move(request));
        ADD_FAILURE() << "no error";
      } catch (const framework::TelegramError& error) {
        EXPECT_EQ(error.retry_after(), std::numeric_limits<int>::max()) << query;
      }
    }
  });
}

TEST_F(ApiClientTest, TooManyRequestsGivesUpAfterTheLastRetry) {
  script_ = [](const ReceivedRequest&) -> asio::awaitable<Reply> {
    // An advised wait of 0 lets the repeats follow one another without slowing the test.
    co_return Reply::error(429, "Too Many Requests: retry after 0", 0);
  };
  auto settings = config();
  // Two retries on top of the first attempt make the three requests counted at the end.
  settings.max_429_retries = 2;
  BotApiClient client(io_.get_executor(), settings);
  run([&]() -> Awaitable {
    try {
      framework::AnswerCallbackQueryParams request{.callback_query_id = "c"};
      co_await client.answer_callback_query(std::move(request));
      ADD_FAILURE() << "no error";
    } catch (const framework::TelegramError& error) {
      EXPECT_EQ(error.error_code(), 429);
      // The last 429 reaches the caller with its advised wait, even when that wait is zero.
      EXPECT_EQ(error.retry_after(), 0);
    }
  });
  EXPECT_EQ(server_.count("answerCallbackQuery"), 3u);
}

// One row of the retry table. `method` must be the API method that `call` sends, because the test
// counts requests by it and looks for it in the error text. `name` becomes part of the test name,
// so it must be unique and use only letters, digits and underscores.
struct BrokenAnswerCase {
  const char* name;
  const char* method;
  std::function<Awaitable(BotApiClient&)> call;
  int cut_answers;       // how many answers break off before the server answers properly
  std::size_t requests;  // how many the server must have seen
  bool succeeds;
};

// Test names come from `name`; this keeps gtest from dumping the bytes.
void PrintTo(const BrokenAnswerCase& param, std::ostream* out) { *out << param.name; }

// This and the functions after it fit the signature of BrokenAnswerCase::call. Each makes a single
// API call, so any further request the server sees was made by the client itself.
Awaitable send_message_once(BotApiClient& client) {
  framework::SendMessageParams request{.chat_id = 1, .text = "once"};
  co_await client.send_message(std::move(request));
}
Awaitable send_invoice_once(BotApiClient& client) {
  framework::SendInvoiceParams invoice{
      .chat_id = 1, .title = "t", .description = "d", .payload = "p", .currency = "XTR"};
  invoice.prices.push_back({.label = "t", .amount = 5});
  co_await client.send_invoice(std::move(invoice));
}
Awaitable get_me_once(BotApiClient& client) { co_await client.get_me(); }
Awaitable edit_once(BotApiClient& client) {
  framework::EditMessageTextParams request{.chat_id = 1, .message_id = 2, .text = "t"};
  co_await client.edit_message_text(std::move(request));
}
Awaitable answer_pre_checkout_once(BotApiClient& client) {
  framework::AnswerPreCheckoutQueryParams request{.pre_checkout_query_id = "q", .ok = true};
  co_await client.answer_pre_checkout_query(std::move(request));
}

// When an answer breaks off, the client can't tell whether the server acted. Repeating sendMessage
// or sendInvoice could post a second message, so those fail after one request. getMe, an edit to
// the same text and a pre-checkout answer are sent once more. In the last row both attempts are
// cut, so the call fails after two requests.
const BrokenAnswerCase kBrokenAnswerCases[] = {
    {"send_message_is_not_sent_twice", "sendMessage", send_message_once, 1, 1, false},
    {"send_invoice_is_not_sent_twice", "sendInvoice", send_invoice_once, 1, 1, false},
    {"get_me_is_retried", "getMe", get_me_once, 1, 2, true},
    {"edit_is_retried", "editMessageText", edit_once, 1, 2, true},
    {"pre_checkout_answer_is_retried", "answerPreCheckoutQuery", answer_pre_checkout_once, 1, 2,
     true},
    {"retried_only_once", "getMe", get_me_once, 2, 2, false},
};

class BrokenAnswerTest : public ApiClientTest,
                         public ::testing::WithParamInterface<BrokenAnswerCase> {};

TEST_P(BrokenAnswerTest, RetriesOnlyWhatIsSafeToRepeat) {
  const auto& param = GetParam();
  int cut = 0;
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    // With cut_answers at 1, the first request is cut and a second one, if it comes, succeeds.
    // With 2, the second is cut as well, and success_for() would be reached by a third.
    if (cut < param.cut_answers) {
      ++cut;
      co_return Reply::cut();
    }
    co_return success_for(request);
  };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    bool succeeded = true;
    try {
      co_await param.call(client);
    } catch (const framework::Error& error) {
      succeeded = false;
      // The text must name the method, so that a caller can tell which call was lost.
      EXPECT_NE(std::string(error.what()).find(param.method), std::string::npos) << error.what();
    }
    EXPECT_EQ(succeeded, param.succeeds);
  });
  EXPECT_EQ(server_.count(param.method), param.requests);
}

// The generator puts the case name in place of an index, as in
// Client/BrokenAnswerTest.RetriesOnlyWhatIsSafeToRepeat/get_me_is_retried.
INSTANTIATE_TEST_SUITE_P(Client, BrokenAnswerTest, ::testing::ValuesIn(kBrokenAnswerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, ConnectionTheServerClosedWhileIdleIsNotUsed) {
  script_ = [](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    Reply reply = success_for(request);
    // The answer itself is complete, so the first call succeeds; what the client is left with is
    // an idle connection that the server has shut.
    reply.kind = Reply::Kind::respond_then_close;
    co_return reply;
  };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    // The first message must be answered and its connection closed by the server before the second
    // call starts. The loop that follows yields to the event loop until the server reports the
    // close.
    co_await send_text(client, "first");
    while (server_.closed_by_server() == 0) co_await transport_test::yield();
    // Sending into the closed connection would lose this message: sendMessage is not retried.
    co_await send_text(client, "second");
  });
  EXPECT_EQ(server_.count("sendMessage"), 2u);
  // One connection per message: the second went out on a fresh connection instead of the closed
  // one.
  EXPECT_EQ(server_.connections(), 2u);
}

// The expected number of connections is the smaller of cap and calls: 50 calls under a cap of 4
// open 4, 20 calls under a cap of 64 open 20.
struct CapCase {
  std::size_t max_connections;
  std::size_t calls;  // all at once
  std::size_t connections;
};

void PrintTo(const CapCase& param, std::ostream* out) {
  *out << param.calls << " calls, cap " << param.max_connections;
}

class ConnectionCapTest : public ApiClientTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ConnectionCapTest, CallsBeyondTheCapWaitForAConnectionInTheOrderTheyCame) {
  const auto& param = GetParam();
  // Answers are held until as many requests as the cap allows are in: a pool that opened fewer
  // connections would hang here, one that opened more would show in the peak.
  const std::size_t in_flight = std::min(param.max_connections, param.calls);
  Event enough_in(io_.get_executor());
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    // Relies on requests() already including the request being answered: with a cap of 1, the
    // first request sets the event for itself. Once set, the event lets later replies pass without
    // waiting.
    if (server_.requests().size() >= in_flight) enough_in.set();
    co_await enough_in.wait();
    co_return success_for(request);
  };
  auto settings = config();
  settings.max_connections = param.max_connections;
  BotApiClient client(io_.get_executor(), settings);
  std::size_t answered = 0;
  run(
      [&]() -> Awaitable {
        Event all_answered(io_.get_executor());
        for (std::size_t call = 0; call < param.calls; ++call) {
          // `call` is copied because the loop variable moves on; the rest is captured by reference
          // and stays valid because the body waits for all_answered before it ends. An exception
          // from a send would be dropped by asio::detached, leaving the count short and the test
          // to run into its 20-second limit.
          asio::co_spawn(
              io_,
              [&, call]() -> Awaitable {
                co_await send_text(client, std::to_string(call));
                if (++answered == param.calls) all_answered.set();
              },
              asio::detached);
        }
        co_await all_answered.wait();
      },
      std::chrono::seconds(20));
  EXPECT_EQ(answered, param.calls);
  // The total shows that connections were reused and not replaced, since a pool that opened a new
  // one per call would also keep its peak within the cap.
  EXPECT_EQ(server_.connections(), param.connections);
  EXPECT_LE(server_.peak_open_connections(), param.max_connections);
  // With several connections, requests can overtake one another on their way to the server, so the
  // order of arrival is checked for a cap of 1 alone.
  if (param.max_connections == 1) {
    // One at a time, the waiting calls go in the order they were made.
    for (std::size_t call = 0; call < param.calls; ++call) {
      EXPECT_EQ(server_.requests()[call].body.at("text"), json::value(std::to_string(call)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Client, ConnectionCapTest,
                         ::testing::Values(CapCase{1, 10, 1}, CapCase{4, 50, 4},
                                           CapCase{64, 20, 20}));

TEST_F(ApiClientTest, SequentialCallsAfterABurstStayOnOneConnection) {
  // max_connections keeps its default here and must be at least this large. Under a lower cap the
  // eighth request could not arrive, and the replies held for it would not be sent.
  constexpr std::size_t kBurst = 8;
  Event burst_in(io_.get_executor());
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    // No answer leaves before all eight requests are in, so no connection becomes free early and
    // each call of the burst needs its own.
    if (server_.requests().size() >= kBurst) burst_in.set();
    co_await burst_in.wait();
    co_return success_for(request);
  };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    std::size_t answered = 0;
    Event burst_answered(io_.get_executor());
    for (std::size_t call = 0; call < kBurst; ++call) {
      asio::co_spawn(
          io_,
          [&]() -> Awaitable {
            co_await send_text(client, "burst");
            if (++answered == kBurst) burst_answered.set();
          },
          asio::detached);
    }
    co_await burst_answered.wait();
    // Each send is awaited before the next begins, so one connection is enough although eight are
    // idle.
    for (int call = 0; call < 20; ++call) co_await send_text(client, "one by one");
  });
  // 8 + 20 = 28 requests. Element 8 is the first of the sequential calls, and elements 9 to 27 are
  // compared with its connection.
  ASSERT_EQ(server_.requests().size(), kBurst + 20);
  EXPECT_EQ(server_.connections(), kBurst);
  // The most recently used connection is reused each time, so the other seven can age out.
  for (std::size_t call = kBurst + 1; call < server_.requests().size(); ++call) {
    EXPECT_EQ(server_.requests()[call].connection, server_.requests()[kBurst].connection);
  }
}

TEST_F(ApiClientTest, TheLongPollHoldsOneConnectionOfTheCap) {
  Event poll_answer(io_.get_executor());
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    if (request.method == "getUpdates") co_await poll_answer.wait();
    co_return success_for(request);
  };
  auto settings = config();
  // A cap of 1 leaves the poll and the message to share a single connection, so whether the
  // message has to wait becomes visible.
  settings.max_connections = 1;
  BotApiClient client(io_.get_executor(), settings);
  run([&]() -> Awaitable {
    Event polled(io_.get_executor());
    asio::co_spawn(
        io_,
        [&]() -> Awaitable {
          framework::transport::GetUpdatesParams request{.timeout = 25};
          co_await client.get_updates(std::move(request));
          polled.set();
        },
        asio::detached);
    while (server_.count("getUpdates") == 0) co_await transport_test::yield();
    // Reached once the server has the poll, which makes it certain that the poll and not the
    // message took the connection.
    bool sent = false;
    asio::co_spawn(
        io_,
        [&]() -> Awaitable {
          co_await send_text(client, "after the poll");
          sent = true;
        },
        asio::detached);
    // Absence can't be awaited, so the test gives the message 100 ms in which it could wrongly get
    // through before checking that none arrived.
    asio::steady_timer pause(io_, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(server_.count("sendMessage"), 0u);
    EXPECT_EQ(server_.connections(), 1u);
    // Answering the poll frees the connection, and the waiting message can go out on it. The count
    // after the run is therefore still 1.
    poll_answer.set();
    co_await polled.wait();
    while (!sent) co_await transport_test::yield();
  });
  EXPECT_EQ(server_.connections(), 1u);
}

TEST_F(ApiClientTest, CancelledWaitingCallLeavesNoSlotBehind) {
  Event first_answer(io_.get_executor());
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    // Holds back only the first request; by the time "after" arrives the list has two entries and
    // it is answered at once.
    if (server_.requests().size() == 1) co_await first_answer.wait();
    co_return success_for(request);
  };
  auto settings = config();
  settings.max_connections = 1;
  BotApiClient client(io_.get_executor(), settings);
  run(
      [&]() -> Awaitable {
        Event first_done(io_.get_executor());
        asio::co_spawn(
            io_,
            [&]() -> Awaitable {
              co_await send_text(client, "first");
              first_done.set();
            },
            asio::detached);
        while (server_.requests().empty()) co_await transport_test::yield();

        // Declared in the body, which waits for waiter_done before it ends, so the signal outlives
        // the coroutine bound to its slot.
        asio::cancellation_signal cancel;
        Event waiter_done(io_.get_executor());
        bool saw_cancelled = false;
        asio::co_spawn(
            io_,
            [&]() -> Awaitable {
              try {
                co_await send_text(client, "cancelled while waiting");
              } catch (const framework::Cancelled&) {
                saw_cancelled = true;
              } catch (const std::exception& error) {
                ADD_FAILURE() << "an ordinary error instead of Cancelled: " << error.what();
              }
              // Set after the handlers, so the body goes on whether the call was cancelled, failed
              // in another way or succeeded.
              waiter_done.set();
            },
            asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        // Gives the second call a few turns of the loop to queue for the only connection, so that
        // the cancellation reaches a call that is already waiting.
        for (int i = 0; i < 5; ++i) co_await transport_test::yield();
        // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by
        // default.
        cancel.emit(asio::cancellation_type::terminal);
        co_await waiter_done.wait();
        EXPECT_TRUE(saw_cancelled);

        first_answer.set();
        co_await first_done.wait();
        // With the cancelled call's slot leaked, this one would wait for ever.
        co_await send_text(client, "after");
      },
      std::chrono::seconds(20));
  // Only "first" and "after" reached the server; the cancelled message was dropped before it was
  // sent.
  ASSERT_EQ(server_.requests().size(), 2u);
  EXPECT_EQ(server_.requests()[1].body.at("text"), json::value("after"));
  EXPECT_EQ(server_.connections(), 1u);
}

struct IdleTimeoutCase {
  const char* name;
  bool call_in_flight;  // a long poll goes on while the connection idles
};

void PrintTo(const IdleTimeoutCase& param, std::ostream* out) { *out << param.name; }

class IdleTimeoutTest : public ApiClientTest,
                        public ::testing::WithParamInterface<IdleTimeoutCase> {};

TEST_P(IdleTimeoutTest, IdleConnectionOlderThanTheTimeoutIsClosedNotReused) {
  Event poll_answer(io_.get_executor());
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    if (request.method == "getUpdates") co_await poll_answer.wait();
    co_return success_for(request);
  };
  auto settings = config();
  // The pause below is four times this, a margin that leaves the connection well past its limit
  // even if timers run late.
  settings.idle_timeout = std::chrono::milliseconds(100);
  BotApiClient client(io_.get_executor(), settings);
  run([&]() -> Awaitable {
    Event polled(io_.get_executor());
    if (GetParam().call_in_flight) {
      asio::co_spawn(
          io_,
          [&]() -> Awaitable {
            framework::transport::GetUpdatesParams request{.timeout = 25};
            co_await client.get_updates(std::move(request));
            polled.set();
          },
          asio::detached);
    } else {
      // No poll is started in this case, so the event is set at once and the wait at the end
      // passes immediately.
      polled.set();
    }
    co_await send_text(client, "before");
    // Taken after the first message was answered, when its connection has become idle. In the case
    // with a poll, the count must later drop by exactly that one connection while the poll keeps
    // its own.
    const std::size_t open_before = server_.open_connections();
    asio::steady_timer pause(io_, std::chrono::milliseconds(400));
    co_await pause.async_wait(asio::use_awaitable);
    // Without a call in flight the test makes no claim about when the connection closes, just that
    // the next message does not use it.
    if (GetParam().call_in_flight) {
      // Closed by the client while the poll went on, though no call came to notice it.
      EXPECT_EQ(server_.open_connections(), open_before - 1);
    }
    co_await send_text(client, "after");
    poll_answer.set();
    co_await polled.wait();
  });
  ASSERT_EQ(server_.count("sendMessage"), 2u);
  const auto& sent = server_.requests();
  std::vector<std::size_t> send_connections;
  // The poll is in the same list, so the sends are picked out before their connection numbers are
  // compared.
  for (const auto& request : sent) {
    if (request.method == "sendMessage") send_connections.push_back(request.connection);
  }
  EXPECT_NE(send_connections[0], send_connections[1]);
}

INSTANTIATE_TEST_SUITE_P(Client, IdleTimeoutTest,
                         ::testing::Values(IdleTimeoutCase{"at_the_next_call", false},
                                           IdleTimeoutCase{"while_a_call_is_in_flight", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApiClientTest, AnswerThatNeverComesTimesOut) {
  script_ = [this](const ReceivedRequest&) { return never_answer(); };
  auto settings = config();
  // Well below the 5 s from config(), so that two timed-out attempts still finish quickly.
  settings.request_timeout = std::chrono::milliseconds(200);
  BotApiClient client(io_.get_executor(), settings);
  run([&]() -> Awaitable {
    try {
      co_await client.get_me();
      ADD_FAILURE() << "no error";
    } catch (const framework::Error& error) {
      // The error names the stage at which the time ran out: the request was delivered, and the
      // answer was missing.
      EXPECT_NE(std::string(error.what()).find("reading the response"), std::string::npos)
          << error.what();
    }
  });
  // A timeout while reading counts as a lost answer, so getMe is tried once more and the server
  // sees it twice.
  EXPECT_EQ(server_.count("getMe"), 2u);
}

// A loopback port that refuses connections while this lives: bound here and never listening, so
// that no other process can start listening on it meanwhile.
class RefusingPort {
public:
  explicit RefusingPort(asio::io_context& io) : socket_(io) {
    socket_.open(asio::ip::tcp::v4());
    socket_.bind({asio::ip::make_address("127.0.0.1"), 0});
  }
  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

private:
  asio::ip::tcp::socket socket_;
};

TEST_F(ApiClientTest, RefusedConnectionIsTriedTwiceAndReported) {
  const RefusingPort refusing(io_);
  BotApiClient client(io_.get_executor(), config(refusing.url()));
  run([&]() -> Awaitable {
    try {
      framework::SendMessageParams request{.chat_id = 1, .text = "x"};
      co_await client.send_message(std::move(request));
      ADD_FAILURE() << "no error";
    } catch (const framework::Error& error) {
      EXPECT_NE(std::string(error.what()).find("connecting"), std::string::npos) << error.what();
    }
  });
}

// What the client tells its observer, one line per event.
class RecordingObserver final : public framework::transport::ClientObserver {
public:
  void call_started(std::string_view method) override { add("start " + std::string(method)); }
  void call_ended(std::string_view method) override { add("end " + std::string(method)); }
  // An error_code of 0 stands for success, so an accepted message is recorded as "answer
  // sendMessage 0".
  void answered(std::string_view method, int error_code) override {
    add("answer " + std::string(method) + " " + std::to_string(error_code));
  }
  // The reason is left out of the line, which keeps the expected list independent of its wording.
  void failed(std::string_view method, std::string_view /*reason*/) override {
    add("no answer " + std::string(method));
  }
  void waits_after_429(std::string_view method, std::chrono::seconds wait) override {
    add("wait " + std::string(method) + " " + std::to_string(wait.count()) + "s");
  }
  void connection_opened() override { add("connection"); }

  // Kept in the order of the calls to this object. Two clients can share one observer, and their
  // events then form a single sequence.
  std::vector<std::string> events;

private:
  void add(std::string event) { events.push_back(std::move(event)); }
};

TEST_F(ApiClientTest, TheObserverHearsOfEachAnswerWaitFailureAndEnd) {
  bool limited = false;
  script_ = [&](const ReceivedRequest& request) -> asio::awaitable<Reply> {
    if (request.method == "sendMessage" && !limited) {
      limited = true;
      co_return Reply::error(429, "Too Many Requests: retry after 0", 0);
    }
    if (request.method == "answerCallbackQuery") {
      co_return Reply::error(400, "Bad Request: query is too old");
    }
    co_return success_for(request);
  };
  auto observer = std::make_shared<RecordingObserver>();
  auto settings = config();
  settings.observer = observer;
  BotApiClient client(io_.get_executor(), settings);
  const RefusingPort refusing(io_);
  auto unreachable = config(refusing.url());
  unreachable.observer = observer;
  BotApiClient cut_off(io_.get_executor(), unreachable);
  run([&]() -> Awaitable {
    co_await send_text(client, "x");
    try {
      framework::AnswerCallbackQueryParams request{.callback_query_id = "old"};
      co_await client.answer_callback_query(std::move(request));
    } catch (const framework::TelegramError&) {
    }
    try {
      co_await cut_off.get_me();
    } catch (const framework::Error&) {
    }
  });
  EXPECT_EQ(observer->events,
            (std::vector<std::string>{
                "start sendMessage", "connection", "answer sendMessage 429", "wait sendMessage 0s",
                "answer sendMessage 0", "end sendMessage", "start answerCallbackQuery",
                "answer answerCallbackQuery 400", "end answerCallbackQuery", "start getMe",
                "no answer getMe", "no answer getMe", "end getMe"}));
}

// The reply function receives the fixture because never_answer() waits on an event that belongs to
// it.
struct CancellationCase {
  const char* name;
  std::function<asio::awaitable<Reply>(ApiClientTest&)> reply;
};

void PrintTo(const CancellationCase& param, std::ostream* out) { *out << param.name; }

class CancellationTest : public ApiClientTest,
                         public ::testing::WithParamInterface<CancellationCase> {};

TEST_P(CancellationTest, CancelledCallThrowsCancelled) {
  // Not a coroutine itself: it hands back the one made by the case's reply function, with the
  // fixture passed in by reference.
  script_ = [this](const ReceivedRequest&) { return GetParam().reply(*this); };
  BotApiClient client(io_.get_executor(), config());
  run([&]() -> Awaitable {
    asio::cancellation_signal cancel;
    Event finished(io_.get_executor());
    bool saw_cancelled = false;
    asio::co_spawn(
        io_,
        [&]() -> Awaitable {
          try {
            framework::transport::GetUpdatesParams request{.timeout = 30};
            co_await client.get_updates(std::move(request));
          } catch (const framework::Cancelled&) {
            saw_cancelled = true;
          } catch (const std::exception& error) {
            ADD_FAILURE() << "an ordinary error instead of Cancelled: " << error.what();
          }
          finished.set();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    while (server_.count("getUpdates") == 0) co_await transport_test::yield();
    // The request count shows that the poll arrived, not that its answer was read. These extra
    // turns let the client take in the 429 and begin its wait; in the long-poll case they change
    // nothing.
    for (int i = 0; i < 3; ++i) co_await transport_test::yield();
    cancel.emit(asio::cancellation_type::terminal);
    co_await finished.wait();
    EXPECT_TRUE(saw_cancelled);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Client, CancellationTest,
    ::testing::Values(CancellationCase{"during_a_long_poll",
                                       [](ApiClientTest& test) { return test.never_answer(); }},
                      CancellationCase{"during_a_rate_limit_wait",
                                       [](ApiClientTest&) -> asio::awaitable<Reply> {
                                         // The advised 30 s are there so that the cancellation
                                         // finds the client between two attempts and not reading a
                                         // response. config() leaves max_429_retries and
                                         // max_retry_after at their defaults, and both must be
                                         // above zero for such a wait to happen.
                                         co_return Reply::error(
                                             429, "Too Many Requests: retry after 30", 30);
                                       }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientConfigTest, PlainHttpOnlyToThisMachine) {
  const struct {
    const char* base_url;
    bool accepted;
  } cases[] = {
      {"https://api.telegram.org", true},
      {"https://api.telegram.org:8443/prefix/", true},
      {"http://127.0.0.1:8081", true},
      {"http://127.3.2.1:8081", true},
      {"http://[::1]:8081", true},
      {"http://localhost:8081", true},
      {"http://LOCALHOST", true},
      {"http://api.telegram.org", false},
      {"http://10.0.0.7:8081", false},
      {"http://[2001:db8::1]:8081", false},
      {"http://localhost.example.com", false},
      {"http://128.0.0.1", false},
      {"ftp://127.0.0.1", false},
      {"not a url", false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    bool accepted = true;
    try {
      // The address is judged in the constructor. The io_context is not run in this test, so an
      // accepted remote address leads to no traffic.
      BotApiClient client(io.get_executor(), {.token = kToken, .base_url = c.base_url});
    } catch (const framework::Error& error) {
      accepted = false;
      // A rejected configuration holds the token too, so this early error is searched for it like
      // the later ones.
      EXPECT_EQ(std::string(error.what()).find(kTokenSecret), std::string::npos);
    }
    EXPECT_EQ(accepted, c.accepted) << c.base_url;
  }
}

TEST_F(ApiClientTest, TokenAppearsInNoLogLineAndNoError) {
  CapturedLog log;
  std::vector<std::string> errors;
  int request = 0;
  // Each request meets a different failure.
  script_ = [&](const ReceivedRequest&) -> asio::awaitable<Reply> {
    switch (request++) {
      case 0: co_return Reply::error(400, "Bad Request: chat not found");
      case 1: co_return Reply::error(429, "Too Many Requests: retry after 0", 0);
      case 2: co_return Reply::error(429, "Too Many Requests: retry after 0", 0);
      case 3: co_return Reply::cut();
      case 4: co_return Reply::cut();
      case 5: co_return Reply::cut();
      default: co_return Reply::raw(500, "oops");
    }
  };
  auto settings = config();
  settings.max_429_retries = 1;
  BotApiClient client(io_.get_executor(), settings);
  const RefusingPort refusing(io_);
  BotApiClient unreachable(io_.get_executor(), config(refusing.url()));
  const std::vector<std::function<Awaitable()>> calls = {
      [&]() -> Awaitable { co_await send_text(client, "a"); },
      [&]() -> Awaitable { co_await send_text(client, "b"); },
      [&]() -> Awaitable { co_await send_text(client, "c"); },
      [&]() -> Awaitable { co_await client.get_me(); },
      [&]() -> Awaitable { co_await client.delete_webhook(); },
      [&]() -> Awaitable { co_await unreachable.get_me(); },
  };
  run([&]() -> Awaitable {
    for (const auto& call : calls) {
      try {
        co_await call();
        ADD_FAILURE() << "call " << errors.size() << " succeeded";
      } catch (const std::exception& error) {
        errors.emplace_back(error.what());
      }
    }
  });
  ASSERT_EQ(errors.size(), calls.size());
  for (const auto& error : errors) {
    EXPECT_EQ(error.find(kTokenSecret), std::string::npos) << error;
  }
  const std::string logged = log.text();
  EXPECT_NE(logged.find("bot<redacted>"), std::string::npos) << "nothing was logged";
  EXPECT_EQ(logged.find(kTokenSecret), std::string::npos) << logged;
}

}  // namespace
