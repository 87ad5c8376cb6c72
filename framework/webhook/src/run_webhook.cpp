#include "framework/webhook/run_webhook.hpp"

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "webhook_source.hpp"

namespace framework {

void run_webhook(transport::BotApiClient& bot, Dispatcher& dispatcher, WebhookOptions options) {
  const auto make_source =
      [&bot, config = std::move(options.webhook),
       registration = webhook::WebhookSource::Registration{.url = std::move(options.url),
                                                           .allowed_updates =
                                                               std::move(options.allowed_updates)},
       on_listening = std::move(options.on_listening)](pipeline::Runner& runner) {
        return std::make_unique<webhook::WebhookSource>(bot, runner, config, registration,
                                                        on_listening);
      };
  pipeline::run_bot(bot, dispatcher, make_source, std::move(options));
}

void run_webhook(transport::ClientConfig bot, Dispatcher& dispatcher, WebhookOptions options) {
  boost::asio::io_context loop;
  transport::BotApiClient client(loop.get_executor(), std::move(bot));
  run_webhook(client, dispatcher, std::move(options));
}

}  // namespace framework
