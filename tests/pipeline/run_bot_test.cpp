// A bot started in one call, against the Bot API emulator: it serves by long polling or by
// webhook, stops on SIGINT, SIGTERM or a stop request once its handlers in flight have
// finished, and refuses to start where it must not receive.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/emulator.hpp"
#include "framework/framework.hpp"
#include "framework/pipeline/run_polling.hpp"
#include "framework/transport/json_codec.hpp"
#include "framework/webhook/run_webhook.hpp"
#include "support/run_awaitable.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using framework::types::Message;
using ::testing::Contains;

constexpr std::int64_t kUser = 42;
constexpr auto kWait = 20s;

boost::asio::awaitable<void> echo(const Message& message) {
  std::string reply = "echo: " + message.text.value_or("");
  co_await message.answer(std::move(reply));
}

// The bot in a thread of its own, as a program's main would run it; the test plays Telegram's
// users through the emulator.
class RunBotTest : public ::testing::Test {
protected:
  RunBotTest() {
    emulator_.start();
    emulator_.add_user({.id = kUser, .first_name = "Ann"});
    auto router = std::make_shared<framework::Router>();
    router->message.register_(echo, framework::F.text);
    dispatcher_.include_router(router);
  }

  ~RunBotTest() override {
    if (bot_.joinable()) {
      stop_.request_stop();
      bot_.join();
    }
  }

  [[nodiscard]] framework::transport::ClientConfig client_config(std::string token = {}) const {
    return {.token = token.empty() ? emulator_.options().token : std::move(token),
            .base_url = emulator_.base_url()};
  }

  // Starts `run` (run_polling or run_webhook with its options) on the thread; its end, or what
  // it threw, is in finished_.
  void start(std::function<void(framework::Dispatcher&, std::stop_token)> run) {
    std::promise<void> ended;
    finished_ = ended.get_future();
    stop_ = std::stop_source();
    bot_ = std::thread([this, run = std::move(run), ended = std::move(ended)]() mutable {
      try {
        run(dispatcher_, stop_.get_token());
        ended.set_value();
      } catch (...) {
        ended.set_exception(std::current_exception());
      }
    });
  }

  // What the bot said last in the user's chat, waiting for it.
  std::optional<std::string> reply_to(std::string text) {
    emulator_.send_text(kUser, std::move(text));
    const auto message = emulator_.wait_for_bot_message(kUser, kWait);
    return message ? message->text : std::nullopt;
  }

  // Waits for the bot's run to end; false when it has not ended in time.
  bool ended() {
    const bool ended = finished_.wait_for(kWait) == std::future_status::ready;
    if (ended) bot_.join();
    return ended;
  }

  emulator::Emulator emulator_{{.token = "123456:RUN-BOT"}};
  framework::Dispatcher dispatcher_{std::make_shared<framework::MemoryStorage>()};
  std::stop_source stop_;
  std::thread bot_;
  std::future<void> finished_;
};

std::function<void(framework::Dispatcher&, std::stop_token)> polling(
    framework::transport::ClientConfig config, framework::PollingOptions options = {}) {
  return [config = std::move(config), options = std::move(options)](
             framework::Dispatcher& dispatcher, std::stop_token stop) mutable {
    options.stop = std::move(stop);
    framework::run_polling(std::move(config), dispatcher, std::move(options));
  };
}

TEST_F(RunBotTest, PollingServesUntilAStopAndLetsTheHandlerInFlightFinish) {
  start(polling(client_config()));
  ASSERT_EQ(reply_to("hello"), "echo: hello");

  // The reply to the next text is held at Telegram's end while the stop comes: the handler
  // still runs, and the run ends only once its reply is sent.
  emulator_.hold_chats({kUser}, 1s);
  emulator_.send_text(kUser, "in flight");
  ASSERT_TRUE(emulator_.wait_for([&] { return emulator_.held_calls() == 1; }, kWait));
  stop_.request_stop();

  ASSERT_TRUE(ended()) << "the bot did not stop";
  finished_.get();
  const auto last = emulator_.last_bot_message(kUser);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, "echo: in flight");
}

TEST_F(RunBotTest, SigintAndSigtermStopTheBot) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    std::promise<void> started;
    framework::PollingOptions options;
    options.on_start = [&started](const framework::types::User&) -> asio::awaitable<void> {
      started.set_value();
      co_return;
    };
    start(polling(client_config(), std::move(options)));
    ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
    ASSERT_EQ(reply_to("before the signal"), "echo: before the signal");

    std::raise(signal_number);
    ASSERT_TRUE(ended()) << "the bot did not stop";
    finished_.get();
  }
}

TEST_F(RunBotTest, AStopWhileStartingEndsTheStart) {
  framework::PollingOptions options;
  std::promise<void> starting;
  // A start that would take an hour: the stop must not wait for it.
  options.on_start = [&starting](const framework::types::User&) -> asio::awaitable<void> {
    starting.set_value();
    asio::steady_timer hour(co_await asio::this_coro::executor, 1h);
    co_await hour.async_wait(asio::use_awaitable);
  };
  start(polling(client_config(), std::move(options)));
  ASSERT_EQ(starting.get_future().wait_for(kWait), std::future_status::ready);
  stop_.request_stop();
  ASSERT_TRUE(ended()) << "the stop waited for the start";
  EXPECT_NO_THROW(finished_.get());
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());
}

// Before anything is asked of Telegram: a handler whose value nobody supplies could never run.
TEST_F(RunBotTest, AHandlerWhoseValueNoStepSuppliesStopsTheStart) {
  struct Locale {};
  auto router = std::make_shared<framework::Router>("locale");
  router->callback_query.register_([](const framework::types::CallbackQuery&,
                                      const Locale&) -> asio::awaitable<void> { co_return; });
  dispatcher_.include_router(router);
  start(polling(client_config()));
  ASSERT_TRUE(ended());
  EXPECT_THROW(finished_.get(), framework::Error);
  EXPECT_TRUE(emulator_.requests().empty());
}

TEST_F(RunBotTest, ARefusedTokenStopsTheStartWithTelegramsError) {
  start(polling(client_config("654321:NOT-THIS-BOT")));
  ASSERT_TRUE(ended());
  try {
    finished_.get();
    FAIL() << "a refused token started the bot";
  } catch (const framework::TelegramError& error) {
    EXPECT_EQ(error.error_code(), 401);
  }
}

TEST_F(RunBotTest, PollingWhileAWebhookIsSetRefusesOrRemovesIt) {
  const std::string webhook = "http://127.0.0.1:1/hook";
  for (const bool delete_webhook : {false, true}) {
    SCOPED_TRACE(delete_webhook ? "delete_webhook" : "refuse");
    stars::testing::run_awaitable([&]() -> asio::awaitable<void> {
      framework::transport::BotApiClient client(co_await asio::this_coro::executor,
                                                client_config());
      framework::transport::SetWebhookParams params{.url = webhook};
      co_await client.set_webhook(std::move(params));
    }());
    framework::PollingOptions options;
    options.delete_webhook = delete_webhook;
    start(polling(client_config(), std::move(options)));
    if (!delete_webhook) {
      ASSERT_TRUE(ended());
      try {
        finished_.get();
        FAIL() << "polled while a webhook is set";
      } catch (const framework::Error& error) {
        EXPECT_THAT(error.what(), ::testing::HasSubstr(webhook));
      }
      EXPECT_TRUE(emulator_.requests("getUpdates").empty());
      EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
    } else {
      EXPECT_EQ(reply_to("polled"), "echo: polled");
      EXPECT_EQ(emulator_.requests("deleteWebhook").size(), 1u);
      stop_.request_stop();
      ASSERT_TRUE(ended());
      finished_.get();
    }
  }
}

TEST_F(RunBotTest, WebhookServesWhatTelegramPosts) {
  const std::string secret = "run-bot-secret";
  std::promise<std::uint16_t> listening;
  start([&](framework::Dispatcher& dispatcher, std::stop_token stop) {
    framework::WebhookOptions options;
    options.webhook = {.path = "/hook", .secret_token = secret};
    options.on_listening = [&listening](std::uint16_t port) { listening.set_value(port); };
    options.stop = std::move(stop);
    framework::run_webhook(client_config(), dispatcher, std::move(options));
  });
  auto port = listening.get_future();
  ASSERT_EQ(port.wait_for(kWait), std::future_status::ready);
  // Set by the operator, as for a fleet of replicas: the bot leaves the webhook alone.
  const std::string url = "http://127.0.0.1:" + std::to_string(port.get()) + "/hook";
  stars::testing::run_awaitable([&]() -> asio::awaitable<void> {
    framework::transport::BotApiClient client(co_await asio::this_coro::executor, client_config());
    framework::transport::SetWebhookParams params{.url = url, .secret_token = secret};
    co_await client.set_webhook(std::move(params));
  }());

  EXPECT_EQ(reply_to("by webhook"), "echo: by webhook");
  stop_.request_stop();
  ASSERT_TRUE(ended());
  finished_.get();
  EXPECT_TRUE(emulator_.requests("getUpdates").empty());
  EXPECT_TRUE(emulator_.requests("deleteWebhook").empty());
}

TEST_F(RunBotTest, WebhookIsSetOnlyWhenTelegramHasAnother) {
  const std::string url = "http://127.0.0.1:1/hook";
  for (const bool set_already : {false, true}) {
    SCOPED_TRACE(set_already ? "set already" : "another one set");
    const std::string current = set_already ? url : "http://127.0.0.1:1/other";
    stars::testing::run_awaitable([&]() -> asio::awaitable<void> {
      framework::transport::BotApiClient client(co_await asio::this_coro::executor,
                                                client_config());
      framework::transport::SetWebhookParams params{.url = current};
      co_await client.set_webhook(std::move(params));
    }());
    const std::size_t sets_before = emulator_.requests("setWebhook").size();
    std::promise<void> listening;
    start([&](framework::Dispatcher& dispatcher, std::stop_token stop) {
      framework::WebhookOptions options;
      options.webhook = {.secret_token = "run-bot-secret"};
      options.url = url;
      options.on_listening = [&listening](std::uint16_t) { listening.set_value(); };
      options.stop = std::move(stop);
      framework::run_webhook(client_config(), dispatcher, std::move(options));
    });
    ASSERT_EQ(listening.get_future().wait_for(kWait), std::future_status::ready);
    stop_.request_stop();
    ASSERT_TRUE(ended());
    finished_.get();

    const auto sets = emulator_.requests("setWebhook");
    ASSERT_EQ(sets.size() - sets_before, set_already ? 0u : 1u);
    if (!set_already) {
      EXPECT_EQ(sets.back().params.at("url").as_string(), url);
      EXPECT_EQ(sets.back().params.at("secret_token").as_string(), "run-bot-secret");
    }
  }
}

}  // namespace
