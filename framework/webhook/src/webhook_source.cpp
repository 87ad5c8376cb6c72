#include "webhook_source.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "framework/transport/json_codec.hpp"

namespace framework::webhook {

WebhookSource::WebhookSource(transport::BotApiClient& client, pipeline::Runner& runner,
                             WebhookConfig config, Registration registration,
                             std::function<void(std::uint16_t)> on_listening)
    : client_(client), runner_(runner), config_(std::move(config)),
      registration_(std::move(registration)), on_listening_(std::move(on_listening)) {}

boost::asio::awaitable<void> WebhookSource::check() {
  if (!registration_.url) co_return;
  const types::WebhookInfo info = co_await client_.get_webhook_info();
  set_webhook_ = info.url != *registration_.url;
}

boost::asio::awaitable<void> WebhookSource::prepare() {
  // Listening before setWebhook: Telegram's first delivery finds the port open, and a port
  // already taken stops the bot before the webhook is moved here.
  server_.emplace(client_.get_executor(), config_, runner_);
  if (set_webhook_) {
    transport::SetWebhookParams params{.url = *registration_.url,
                                       .secret_token = config_.secret_token,
                                       .allowed_updates = registration_.allowed_updates};
    co_await client_.set_webhook(std::move(params));
    spdlog::info("Set the webhook to {}", *registration_.url);
  }
  if (on_listening_) on_listening_(server_->port());
}

boost::asio::awaitable<void> WebhookSource::receive() { co_await server_->run(); }

void WebhookSource::stop() {
  if (server_) server_->stop();
}

std::string WebhookSource::description() const {
  return fmt::format("webhook on {}:{}{}", config_.address,
                     server_ ? server_->port() : config_.port, config_.path);
}

}  // namespace framework::webhook
