// echo_bot: /start puts the chat into the echoing state, and from then on the bot sends every
// text back. Long polling; the token from BOT_TOKEN, the Bot API from BOT_API_URL (Telegram's
// unless set). The conversations and the inbox live in memory. SIGINT or SIGTERM stops it,
// once the handlers in flight have finished.

#include <iostream>

#include "framework/framework.hpp"
#include "framework/pipeline/run_polling.hpp"

using framework::F;
using framework::types::Message;

struct Echo : framework::StatesGroup<"Echo"> {
  FRAMEWORK_STATE(echoing);
};

boost::asio::awaitable<void> start(const Message& message, framework::FSMContext& state) {
  co_await state.set_state(Echo::echoing);
  std::string greeting = "Send me a text and I send it back.";
  co_await message.answer(std::move(greeting));
}

boost::asio::awaitable<void> echo(const Message& message) {
  std::string reply = *message.text;
  co_await message.answer(std::move(reply));
}

int main() try {
  auto router = std::make_shared<framework::Router>();
  router->message.register_(start, F.text == "/start");
  router->message.register_(echo, F.text & Echo::echoing);
  framework::Dispatcher dispatcher(std::make_shared<framework::MemoryStorage>());
  dispatcher.include_router(router);
  framework::run_polling(framework::transport::ClientConfig::from_environment(), dispatcher);
} catch (const std::exception& error) {
  std::cerr << "echo_bot: " << error.what() << '\n';
  return 1;
}
