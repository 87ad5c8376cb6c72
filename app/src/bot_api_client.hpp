#pragma once

// The Bot API client every command that talks to Telegram makes from the settings.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "app/settings.hpp"
#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"

namespace app {

inline void require_bot_token(const Settings& settings) {
  if (settings.bot_token.empty()) {
    throw SettingsError("BOT_TOKEN is not set (nor bot_token in the --config file)");
  }
}

// Throws SettingsError for a BOT_API_URL or BOT_API_CA_FILE the client cannot use.
// `observer`, when given, is told of every call (the bot's metrics).
inline std::unique_ptr<framework::transport::BotApiClient> make_bot_api_client(
    boost::asio::any_io_executor executor, const Settings& settings,
    std::shared_ptr<framework::transport::ClientObserver> observer = nullptr) {
  framework::transport::ClientConfig config{.token = settings.bot_token,
                                            .base_url = settings.bot_api_url,
                                            .test_environment = settings.bot_api_test_environment,
                                            .ca_file = settings.bot_api_ca_file,
                                            .max_retry_after = settings.max_retry_after,
                                            .max_connections = settings.bot_api_max_connections,
                                            .observer = std::move(observer)};
  try {
    return std::make_unique<framework::transport::BotApiClient>(std::move(executor),
                                                                std::move(config));
  } catch (const framework::Error& error) {
    throw SettingsError(
        fmt::format("BOT_API_URL: {}", redact_token(error.what(), settings.bot_token)));
  }
}

}  // namespace app
