#pragma once

// The Bot API over HTTPS: JSON bodies POSTed to {base}/bot{token}/{method} on a pool of
// keep-alive connections. Used from one executor, on the one thread that runs it: the pool and
// the rest of the client's state are not locked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "framework/bot.hpp"
#include "framework/transport/client_observer.hpp"
#include "framework/transport/json_codec.hpp"

namespace framework::transport {

struct ClientConfig {
  std::string token;
  // https, or http for a Bot API server on this machine (127.0.0.0/8, ::1, localhost) only.
  std::string base_url = "https://api.telegram.org";
  // Telegram's test environment, a world of its own with its own accounts and bots: the same
  // server, the calls at {base_url}/bot{token}/test/{method}.
  bool test_environment = false;
  // A PEM file of certificates trusted for https besides the system's: a local Bot API server's
  // own authority, or the emulator's throw-away certificate. The host name is checked all the
  // same.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // For one request's write and read; a long poll adds its own timeout on top.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  // How often a request refused with 429 is sent again after the advised wait.
  int max_429_retries = 3;
  // The longest wait a 429's retry_after is obeyed for; a longer one is cut to this (and
  // logged), so that one answer cannot keep the bot, or a chat, silent for an hour.
  std::chrono::seconds max_retry_after = std::chrono::seconds(60);
  // Connections open at once, in use, idle and being opened; the long poll holds one for its
  // whole wait. A call that finds every one taken waits for one, in the order the calls came.
  // 64 is sized for Telegram: 64 calls in flight at a 50 ms round trip are over a thousand
  // calls a second, far above what Telegram lets a bot send; the calls beyond them wait here
  // rather than each paying a TLS handshake. At least one.
  std::size_t max_connections = 64;
  // An idle connection not used for this long is closed rather than reused: Telegram's nginx
  // closes an idle keep-alive connection after a while, and a request written into one it is
  // closing may be lost.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // Told of every call, answer, failure and new connection; none by default.
  std::shared_ptr<ClientObserver> observer;

  // The token from BOT_TOKEN and, when set, the base URL from BOT_API_URL: a bot's settings as
  // the Bot API's own examples pass them. Throws framework::Error when BOT_TOKEN is unset or
  // empty.
  [[nodiscard]] static ClientConfig from_environment();
};

// A successful HTTP answer whose body cannot be parsed as JSON. The body travels with it, so that
// what can still be read in it (the update ids of a getUpdates answer) is not lost.
class UnreadableAnswer : public Error {
public:
  UnreadableAnswer(const std::string& what, std::string body)
      : Error(what), body_(std::make_shared<const std::string>(std::move(body))) {}
  [[nodiscard]] const std::string& body() const noexcept { return *body_; }

private:
  std::shared_ptr<const std::string> body_;  // shared: exceptions are copied
};

class BotApiClient final : public Bot {
public:
  // Throws framework::Error for a base URL it cannot use (not http(s), or plain http to another
  // machine, which would send the token in clear text), or a CA file it cannot load.
  BotApiClient(boost::asio::any_io_executor executor, ClientConfig config);
  ~BotApiClient() override;
  BotApiClient(const BotApiClient&) = delete;
  BotApiClient& operator=(const BotApiClient&) = delete;

  // Bot: get_me() also remembers the bot's id for id() and its username for username().
  boost::asio::awaitable<types::User> get_me() override;
  boost::asio::awaitable<types::Message> send_message(SendMessageParams params) override;
  boost::asio::awaitable<types::Message> edit_message_text(EditMessageTextParams params) override;
  boost::asio::awaitable<void> delete_message(DeleteMessageParams params) override;
  boost::asio::awaitable<types::Message> send_invoice(SendInvoiceParams params) override;
  boost::asio::awaitable<void> answer_pre_checkout_query(
      AnswerPreCheckoutQueryParams params) override;
  boost::asio::awaitable<void> answer_callback_query(AnswerCallbackQueryParams params) override;
  // The id get_me() returned; before that, the numeric part of the token ("<bot id>:<secret>").
  [[nodiscard]] std::int64_t id() const override;
  [[nodiscard]] std::optional<std::string> username() const override;

  // The raw updates, so that the caller can parse each one and step over one it cannot read.
  boost::asio::awaitable<boost::json::array> get_updates(GetUpdatesParams params);
  boost::asio::awaitable<void> set_webhook(SetWebhookParams params);
  boost::asio::awaitable<void> delete_webhook(DeleteWebhookParams params = {});
  boost::asio::awaitable<types::WebhookInfo> get_webhook_info();
  // The bot's default command menu, the one shown to every user in every language.
  boost::asio::awaitable<std::vector<types::BotCommand>> get_my_commands();
  boost::asio::awaitable<void> set_my_commands(SetMyCommandsParams params);

  // Any method: its "result" on success; TelegramError when Telegram refuses, framework::Error
  // when the exchange fails, framework::Cancelled when the calling task is cancelled.
  boost::asio::awaitable<boost::json::value> call(std::string method, boost::json::object params);

  [[nodiscard]] boost::asio::any_io_executor get_executor() const;

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  // Written by get_me() while handlers on other threads may read it.
  mutable std::mutex username_mutex_;
  std::optional<std::string> username_;
};

}  // namespace framework::transport
