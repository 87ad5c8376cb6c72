// echo_bot: /start puts the chat into the echoing state, and from then on the bot sends every
// text back. Long polling; the token from BOT_TOKEN, the Bot API from BOT_API_URL (Telegram's
// unless set). The conversations and the inbox live in memory. SIGINT or SIGTERM stops it.

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "framework/framework.hpp"
#include "framework/memory_inbox.hpp"
#include "framework/pipeline/polling.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/transport/api_client.hpp"

namespace {

namespace asio = boost::asio;
using framework::types::Message;

struct Echo : framework::StatesGroup<"Echo"> {
  FRAMEWORK_STATE(echoing);
};

bool is_start(const Message& message, const framework::HandlerContext& /*context*/) {
  return message.text == "/start";
}

asio::awaitable<void> start(const Message& message, framework::FSMContext& state) {
  co_await state.set_state(Echo::echoing);
  std::string greeting = "Send me a text and I send it back.";
  co_await message.answer(std::move(greeting));
}

asio::awaitable<void> echo(const Message& message) {
  std::string reply = *message.text;
  co_await message.answer(std::move(reply));
}

std::shared_ptr<framework::Router> make_router() {
  auto router = std::make_shared<framework::Router>("echo");
  router->message.register_(start, is_start);
  router->message.register_(echo, framework::F.text & Echo::echoing);
  return router;
}

asio::awaitable<void> handle(framework::Dispatcher& dispatcher, framework::Bot& bot,
                             const framework::types::Update& update) {
  co_await dispatcher.process_update(bot, update);
}

// Asks Telegram who the bot is, then polls until stop(); the runner drains what is in flight.
asio::awaitable<void> serve(framework::transport::BotApiClient& client,
                            framework::pipeline::Runner& runner,
                            framework::pipeline::Poller& poller) {
  const framework::types::User me = co_await client.get_me();
  std::cout << "echo_bot: @" << me.username.value_or(me.first_name) << " started" << std::endl;
  co_await runner.recover();
  const auto receive = [&]() -> asio::awaitable<void> {
    co_await poller.run();
    runner.stop();
  };
  using namespace asio::experimental::awaitable_operators;
  auto receiving = receive();
  auto running = runner.run();
  co_await (std::move(receiving) && std::move(running));
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

int main() {
  const auto token = environment("BOT_TOKEN");
  if (!token) {
    std::cerr << "echo_bot: set BOT_TOKEN to the bot's token\n";
    return 2;
  }
  framework::transport::ClientConfig config;
  config.token = *token;
  if (const auto url = environment("BOT_API_URL")) config.base_url = *url;

  asio::io_context context;
  framework::transport::BotApiClient client(context.get_executor(), config);
  framework::Dispatcher dispatcher(std::make_shared<framework::MemoryStorage>());
  dispatcher.include_router(make_router());
  framework::MemoryInbox inbox;
  framework::pipeline::Runner runner(
      context.get_executor(), inbox,
      [&](const framework::types::Update& update) { return handle(dispatcher, client, update); });
  framework::pipeline::Poller poller(client, runner);

  asio::signal_set signals(context, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& error, int /*signal*/) {
    if (!error) poller.stop();
  });
  int exit_code = 0;
  asio::co_spawn(context, serve(client, runner, poller), [&](std::exception_ptr failure) {
    signals.cancel();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      std::cerr << "echo_bot: " << error.what() << '\n';
    }
    exit_code = 1;
  });
  context.run();
  return exit_code;
}
