#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "app/host_port.hpp"
#include "app/open_files.hpp"
#include "app/webhook_commands.hpp"
#include "app/webhook_secret.hpp"
#include "socket_activation.hpp"
#include "update_sources.hpp"
#include "framework/webhook/webhook_server.hpp"

namespace app {

namespace asio = boost::asio;
using framework::pipeline::Runner;
using framework::pipeline::UpdateSource;
using framework::transport::BotApiClient;

namespace {

// WEBHOOK_LISTEN (HOST:PORT, checked by the settings; an IPv6 host in brackets), or the socket
// systemd's socket activation hands over, and the path of WEBHOOK_URL, to which Telegram posts.
framework::webhook::WebhookConfig listen_config(const Settings& settings,
                                                std::size_t max_connections) {
  HostPort listen = split_host_port(settings.webhook_listen).value();

  const auto url = boost::urls::parse_absolute_uri(*settings.webhook_url);
  std::string path =
      url && !url->encoded_path().empty() ? std::string(url->encoded_path()) : std::string("/");
  return {.address = std::move(listen.host),
          .port = listen.port,
          .listening_socket = activated_socket(),
          .path = std::move(path),
          .max_connections = max_connections};
}

// Raises the open-files limit as far as it goes and gives the webhook's cap on connections:
// WEBHOOK_MAX_CONNECTIONS, or what the limit leaves room for.
std::size_t webhook_connection_cap(const Settings& settings) {
  const std::size_t open_files = raise_open_files_limit();
  const std::size_t connections =
      settings.webhook_max_connections.value_or(webhook_connections_for(open_files));
  if (connections >= open_files) {
    spdlog::warn("WEBHOOK_MAX_CONNECTIONS is {}, not below the open-files limit of {}: a flood of "
                 "connections could leave the bot no file to open",
                 connections, open_files);
  }
  spdlog::info("The webhook takes up to {} connections (open-files limit {})", connections,
               open_files);
  return connections;
}

// The update types the bot handles that a webhook set elsewhere does not ask Telegram for.
std::vector<std::string> missing_update_types(const framework::types::WebhookInfo& info) {
  std::vector<std::string> missing;
  if (!info.allowed_updates) return missing;  // Telegram's default has them all
  for (auto& type : bot_update_types()) {
    if (std::find(info.allowed_updates->begin(), info.allowed_updates->end(), type) ==
        info.allowed_updates->end()) {
      missing.push_back(std::move(type));
    }
  }
  return missing;
}

// Webhook mode, safe for several replicas behind one URL: each serves with the same secret
// (webhook_secret.hpp), sets the webhook only when none is set, and never moves one that points
// elsewhere, nor removes its own at stop (the other replicas still serve it).
class WebhookSource final : public UpdateSource {
public:
  WebhookSource(BotApiClient& client, Runner& runner, const Settings& settings)
      : client_(client), runner_(runner), url_(*settings.webhook_url),
        secret_from_settings_(settings.webhook_secret.has_value()),
        config_(listen_config(settings, webhook_connection_cap(settings))) {
    config_.secret_token = webhook_secret(settings);
  }

  asio::awaitable<void> check() override {
    const framework::types::WebhookInfo info = co_await client_.get_webhook_info();
    if (info.url.empty()) {
      set_webhook_ = true;
      co_return;
    }
    if (info.url != url_) {
      throw SettingsError(fmt::format(
          "WEBHOOK_URL is {}, but Telegram delivers the updates to {}: another deployment may "
          "be serving them, and this bot does not move them. Move the webhook here with "
          "`stars-bot webhook set {}` (or remove it with `stars-bot webhook delete`), then start "
          "again",
          url_, info.url, url_));
    }
    spdlog::info("The webhook is already set to {}; leaving it as it is (it must have been set "
                 "with this bot's secret, {})",
                 url_, secret_description());
    if (const auto missing = missing_update_types(info); !missing.empty()) {
      spdlog::warn("The webhook does not ask Telegram for {}, which the bot handles; "
                   "`stars-bot webhook set {}` asks for them",
                   fmt::join(missing, ", "), url_);
    }
  }

  asio::awaitable<void> prepare() override {
    // Listening before setWebhook: Telegram's first delivery finds the port open, and a port
    // already taken stops the bot before the webhook is moved here.
    try {
      server_.emplace(client_.get_executor(), config_, runner_);
    } catch (const framework::Error& error) {
      throw framework::Error(fmt::format("WEBHOOK_LISTEN: {}", error.what()));
    }
    spdlog::info("The webhook listens on port {}{}", server_->port(),
                 config_.listening_socket ? ", on the socket it was handed" : "");
    if (!set_webhook_) co_return;
    framework::transport::SetWebhookParams params{
        .url = url_, .secret_token = config_.secret_token, .allowed_updates = bot_update_types()};
    co_await client_.set_webhook(std::move(params));
    spdlog::info("No webhook was set; set it to {}, with the secret {}", url_,
                 secret_description());
  }
  asio::awaitable<void> receive() override { co_await server_->run(); }
  void stop() override {
    if (server_) server_->stop();
  }
  [[nodiscard]] std::string description() const override { return "webhook"; }

private:
  [[nodiscard]] const char* secret_description() const {
    return secret_from_settings_ ? "from WEBHOOK_SECRET" : "derived from the bot token";
  }

  BotApiClient& client_;
  Runner& runner_;
  std::string url_;
  bool secret_from_settings_;
  framework::webhook::WebhookConfig config_;
  bool set_webhook_ = false;
  std::optional<framework::webhook::WebhookServer> server_;
};

}  // namespace

std::unique_ptr<UpdateSource> make_webhook_source(BotApiClient& client, Runner& runner,
                                                  const Settings& settings) {
  return std::make_unique<WebhookSource>(client, runner, settings);
}

}  // namespace app
