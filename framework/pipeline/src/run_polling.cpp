#include "framework/pipeline/run_polling.hpp"

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "polling_source.hpp"

namespace framework {

void run_polling(transport::BotApiClient& bot, Dispatcher& dispatcher, PollingOptions options) {
  const auto make_source = [&bot, polling = std::move(options.polling),
                            delete_webhook = options.delete_webhook](pipeline::Runner& runner) {
    return std::make_unique<pipeline::PollingSource>(bot, runner, polling, delete_webhook);
  };
  pipeline::run_bot(bot, dispatcher, make_source, std::move(options));
}

void run_polling(transport::ClientConfig bot, Dispatcher& dispatcher, PollingOptions options) {
  boost::asio::io_context loop;
  transport::BotApiClient client(loop.get_executor(), std::move(bot));
  run_polling(client, dispatcher, std::move(options));
}

}  // namespace framework
