#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/pipeline/runner.hpp"
#include "framework/pipeline/update_source.hpp"
#include "framework/transport/api_client.hpp"
#include "framework/webhook/config.hpp"
#include "framework/webhook/webhook_server.hpp"

namespace framework::webhook {

// The webhook server as run_bot drives it: listens once the left-over updates are scheduled,
// then sets the webhook when it was asked to and Telegram has another one.
class WebhookSource final : public pipeline::UpdateSource {
public:
  struct Registration {
    std::optional<std::string> url;
    std::vector<std::string> allowed_updates;
  };

  WebhookSource(transport::BotApiClient& client, pipeline::Runner& runner, WebhookConfig config,
                Registration registration, std::function<void(std::uint16_t)> on_listening);

  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> prepare() override;
  boost::asio::awaitable<void> receive() override;
  void stop() override;
  [[nodiscard]] std::string description() const override;

private:
  transport::BotApiClient& client_;
  pipeline::Runner& runner_;
  WebhookConfig config_;
  Registration registration_;
  std::function<void(std::uint16_t)> on_listening_;
  bool set_webhook_ = false;
  std::optional<WebhookServer> server_;
};

}  // namespace framework::webhook
