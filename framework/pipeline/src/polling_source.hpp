#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/pipeline/polling.hpp"
#include "framework/pipeline/runner.hpp"
#include "framework/pipeline/update_source.hpp"
#include "framework/transport/api_client.hpp"

namespace framework::pipeline {

// Long polling as run_bot drives it: refuses to start while a webhook is set, unless told to
// remove it.
class PollingSource final : public UpdateSource {
public:
  PollingSource(transport::BotApiClient& client, Runner& runner, PollingConfig config,
                bool delete_webhook);

  boost::asio::awaitable<void> check() override;
  boost::asio::awaitable<void> prepare() override;
  boost::asio::awaitable<void> receive() override;
  void stop() override;
  [[nodiscard]] std::string description() const override;

private:
  transport::BotApiClient& client_;
  Poller poller_;
  bool delete_webhook_;
  std::optional<std::string> webhook_to_delete_;
};

}  // namespace framework::pipeline
