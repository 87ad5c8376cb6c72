#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "update_sources.hpp"
#include "framework/pipeline/polling.hpp"

namespace app {

namespace asio = boost::asio;
using framework::pipeline::Poller;
using framework::pipeline::Runner;
using framework::pipeline::UpdateSource;
using framework::transport::BotApiClient;

namespace {

// Long polling. getUpdates is refused while a webhook is set; removing it would take the
// updates away from whoever serves it (a fleet of replicas), so that is done only when asked.
class PollingSource final : public UpdateSource {
public:
  PollingSource(BotApiClient& client, Runner& runner, bool delete_webhook)
      : client_(client), poller_(client, runner), delete_webhook_(delete_webhook) {}

  asio::awaitable<void> check() override {
    const framework::types::WebhookInfo info = co_await client_.get_webhook_info();
    if (info.url.empty()) co_return;
    if (!delete_webhook_) {
      throw SettingsError(fmt::format(
          "a webhook is set ({}): Telegram delivers the updates there and refuses getUpdates. "
          "Start with `stars-bot run --delete-webhook` to remove it and poll, set WEBHOOK_URL to "
          "serve it, or remove it with `stars-bot webhook delete`",
          info.url));
    }
    webhook_to_delete_ = info.url;
  }
  asio::awaitable<void> prepare() override {
    if (!webhook_to_delete_) co_return;
    co_await client_.delete_webhook();
    spdlog::warn("Deleted the webhook to {} (--delete-webhook); the updates come by getUpdates now",
                 *webhook_to_delete_);
  }
  asio::awaitable<void> receive() override { co_await poller_.run(); }
  void stop() override { poller_.stop(); }
  [[nodiscard]] std::string description() const override { return "long polling"; }

private:
  BotApiClient& client_;
  Poller poller_;
  bool delete_webhook_;
  std::optional<std::string> webhook_to_delete_;
};

}  // namespace

std::unique_ptr<UpdateSource> make_polling_source(BotApiClient& client, Runner& runner,
                                                  bool delete_webhook) {
  return std::make_unique<PollingSource>(client, runner, delete_webhook);
}

}  // namespace app
