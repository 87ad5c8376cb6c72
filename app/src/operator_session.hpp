#pragma once

// The start every operator command that talks to Telegram makes: the token required, the bot's
// own database opened when the command works on it (both before anything is sent), and a Bot
// API client on an event loop of the command's own.

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "app/settings.hpp"
#include "bot_api_client.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "framework/transport/api_client.hpp"
#include "host/database.hpp"

namespace app {

enum class SessionDatabase { none, existing };

class OperatorSession {
public:
  // Throws SettingsError for a missing token, a database that is not the bot's (see
  // open_existing_database) or a BOT_API_URL the client cannot use.
  OperatorSession(const Settings& settings, SessionDatabase database) {
    require_bot_token(settings);
    if (database == SessionDatabase::existing) database_ = open_existing_database(settings);
    client_ = make_bot_api_client(context_.get_executor(), settings);
  }

  [[nodiscard]] framework::transport::BotApiClient& client() { return *client_; }
  // None with SessionDatabase::none.
  [[nodiscard]] const std::shared_ptr<host::Database>& database() const { return database_; }

  // Runs the command's exchange to its end on the client's event loop.
  template <class T>
  T run(boost::asio::awaitable<T> exchange) {
    return run_to_end(context_, std::move(exchange));
  }

private:
  std::shared_ptr<host::Database> database_;
  boost::asio::io_context context_;
  std::unique_ptr<framework::transport::BotApiClient> client_;
};

}  // namespace app
