#include "polling_source.hpp"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "framework/errors.hpp"

namespace framework::pipeline {

PollingSource::PollingSource(transport::BotApiClient& client, Runner& runner, PollingConfig config,
                             bool delete_webhook)
    : client_(client), poller_(client, runner, std::move(config)), delete_webhook_(delete_webhook) {
}

boost::asio::awaitable<void> PollingSource::check() {
  const types::WebhookInfo info = co_await client_.get_webhook_info();
  if (info.url.empty()) co_return;
  if (!delete_webhook_) {
    throw Error(fmt::format("a webhook is set ({}): Telegram delivers the updates there and "
                            "refuses getUpdates; remove it (deleteWebhook) to poll",
                            info.url));
  }
  webhook_to_delete_ = info.url;
}

boost::asio::awaitable<void> PollingSource::prepare() {
  if (!webhook_to_delete_) co_return;
  co_await client_.delete_webhook();
  spdlog::warn("Deleted the webhook to {}; the updates come by getUpdates now",
               *webhook_to_delete_);
}

boost::asio::awaitable<void> PollingSource::receive() { co_await poller_.run(); }

void PollingSource::stop() { poller_.stop(); }

std::string PollingSource::description() const { return "long polling"; }

}  // namespace framework::pipeline
