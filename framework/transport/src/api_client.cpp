#include "framework/transport/api_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json/serialize.hpp>

#include "answer.hpp"
#include "connection.hpp"
#include "endpoint.hpp"
#include "framework/errors.hpp"
#include "framework/transport/connection_pool.hpp"
#include "transport_failure.hpp"
#include "watched_call.hpp"

namespace framework::transport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
using detail::Answer;
using detail::Connection;
using detail::Endpoint;
using detail::open_connection;
using detail::parse_base_url;
using detail::read_answer;
using detail::read_watched_answer;
using detail::Request;
using detail::Response;
using detail::TransportFailure;
using detail::WatchedCall;
using Clock = std::chrono::steady_clock;

namespace {

// Methods that do no harm when Telegram receives them twice, so a request whose answer was lost
// with its connection may be sent again. Sending a message or an invoice twice would show it
// twice to the user.
constexpr std::array<std::string_view, 11> kRepeatableMethods{"getMe",
                                                              "getUpdates",
                                                              "editMessageText",
                                                              "deleteMessage",
                                                              "answerPreCheckoutQuery",
                                                              "answerCallbackQuery",
                                                              "setWebhook",
                                                              "deleteWebhook",
                                                              "getWebhookInfo",
                                                              "getMyCommands",
                                                              "setMyCommands"};

// The comparison is exact, case included. A method that is not in the list, such as "sendMessage",
// is given up once its request may have left, so a new method is sent once at most over a broken
// connection until it is added above.
bool repeatable(std::string_view method) {
  return std::find(kRepeatableMethods.begin(), kRepeatableMethods.end(), method) !=
         kRepeatableMethods.end();
}

// Reads the digits before the first ':' as the bot's id: "123:abc" gives 123. An empty prefix, a
// stray character as in "12x:abc" or a number too large for 64 bits gives 0. Without a colon the
// whole token is tried. get_me() later replaces the id with the one Telegram reports.
std::int64_t id_from_token(std::string_view token) {
  const auto colon = token.find(':');
  const std::string_view prefix = token.substr(0, colon);
  std::int64_t id = 0;
  const auto [end, error] = std::from_chars(prefix.data(), prefix.data() + prefix.size(), id);
  if (error != std::errc{} || end != prefix.data() + prefix.size()) return 0;
  return id;
}

}  // namespace

class BotApiClient::Impl {
public:
  Impl(asio::any_io_executor executor, ClientConfig config)
      : executor_(std::move(executor)), config_(std::move(config)),
        endpoint_(parse_base_url(config_.base_url)),
        pool_(executor_, PoolLimits{.max_connections = config_.max_connections,
                                    .idle_timeout = config_.idle_timeout}),
        bot_id_(id_from_token(config_.token)) {
    // For plain http the context stays empty; open() touches it only when `tls` is set.
    if (endpoint_.tls) {
      tls_context_.emplace(ssl::context::tls_client);
      tls_context_->set_default_verify_paths();
      // Adds to the system's certificates and does not replace them.
      if (config_.ca_file) load_trusted(*config_.ca_file);
      tls_context_->set_verify_mode(ssl::verify_peer);
      SSL_CTX_set_min_proto_version(tls_context_->native_handle(), TLS1_2_VERSION);
    }
  }

  asio::awaitable<json::value> call(std::string_view method, const json::object& params,
                                    Clock::duration long_poll = {}) {
    const std::string where =
        fmt::format("{}/bot<redacted>/{}{}", endpoint_.base_path, environment_path(), method);
    const Request request = make_request(method, json::serialize(params));
    const Clock::duration timeout = config_.request_timeout + long_poll;
    ClientObserver* const observer = config_.observer.get();
    const WatchedCall watched(observer, method);
    int rate_limited = 0;
    bool fresh_connection = false;
    for (;;) {
      std::optional<Response> response;
      try {
        response = co_await exchange(request, timeout, where, fresh_connection);
      } catch (const TransportFailure& failure) {
        if (observer != nullptr) observer->failed(method, failure.what());
        // One more attempt on a new connection, when Telegram cannot have seen the request or
        // seeing it twice is harmless.
        if (fresh_connection || (failure.request_sent() && !repeatable(method))) throw;
        spdlog::warn("{}; trying once more on a new connection", failure.what());
        fresh_connection = true;
      }
      if (!response) continue;

      Answer answer = observer == nullptr
                          ? read_answer(*response, where)
                          : read_watched_answer(*response, where, *observer, method);
      if (answer.result) co_return std::move(*answer.result);
      if (answer.error_code == 429 && rate_limited < config_.max_429_retries) {
        ++rate_limited;
        const std::chrono::seconds advised(std::max(answer.retry_after.value_or(1), 0));
        const auto wait = std::min(advised, config_.max_retry_after);
        if (wait < advised) {
          spdlog::warn("POST {}: Telegram advised waiting {}s; waiting {}s, the most allowed",
                       where, advised.count(), wait.count());
        }
        spdlog::warn("POST {} was refused with 429 ({}); trying again in {}s ({} of {})", where,
                     answer.description, wait.count(), rate_limited, config_.max_429_retries);
        if (observer != nullptr) observer->waits_after_429(method, wait);
        asio::steady_timer timer(executor_, wait);
        co_await timer.async_wait(asio::use_awaitable);
        continue;
      }
      spdlog::debug("POST {} was refused: {} {}", where, answer.error_code, answer.description);
      throw TelegramError(answer.error_code, answer.description, answer.retry_after);
    }
  }

  [[nodiscard]] const asio::any_io_executor& executor() const noexcept { return executor_; }
  [[nodiscard]] std::int64_t bot_id() const noexcept { return bot_id_; }
  void set_bot_id(std::int64_t id) noexcept { bot_id_ = id; }

private:
  // Throws out of the constructor, so no client comes to exist without the certificates it was
  // told to trust.
  void load_trusted(const std::string& ca_file) {
    boost::system::error_code load_error;
    tls_context_->load_verify_file(ca_file, load_error);
    if (load_error) {
      throw Error(fmt::format("cannot load the certificates to trust from '{}': {}", ca_file,
                              load_error.message()));
    }
  }

  // What comes between the token and the method.
  [[nodiscard]] std::string_view environment_path() const {
    return config_.test_environment ? "test/" : "";
  }

  Request make_request(std::string_view method, std::string body) const {
    Request request{http::verb::post,
                    fmt::format("{}/bot{}/{}{}", endpoint_.base_path, config_.token,
                                environment_path(), method),
                    11};
    request.set(http::field::host, endpoint_.host_header);
    request.set(http::field::user_agent, "stars-bot");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json");
    request.keep_alive(true);
    request.body() = std::move(body);
    request.prepare_payload();
    return request;
  }

  // Sends one request on a pooled (or, with `fresh`, a new) connection and returns the
  // connection to the pool when the server keeps it open. The lease holds the connection while
  // it is in use, so concurrent requests never share one; a failure ends the lease, which closes
  // the connection and frees its slot for the next call.
  asio::awaitable<Response> exchange(const Request& request, Clock::duration timeout,
                                     std::string_view where, bool fresh) {
    auto lease = co_await pool_.acquire();
    if (fresh || lease.connection() == nullptr) {
      std::unique_ptr<Connection> connection =
          co_await open_connection(executor_, endpoint_, tls_context_ ? &*tls_context_ : nullptr,
                                   config_.connect_timeout, where);
      lease.set_connection(std::move(connection));
      if (config_.observer) config_.observer->connection_opened();
    }
    Response response = co_await lease.connection()->exchange(request, timeout, where);
    if (response.keep_alive()) lease.keep_alive();
    co_return response;
  }

  asio::any_io_executor executor_;
  ClientConfig config_;
  Endpoint endpoint_;
  std::optional<ssl::context> tls_context_;
  ConnectionPool<Connection> pool_;
  std::int64_t bot_id_;
};

BotApiClient::BotApiClient(asio::any_io_executor executor, ClientConfig config)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(config))) {}

// Defined here, where Impl is a complete type and can be destroyed.
BotApiClient::~BotApiClient() = default;

asio::any_io_executor BotApiClient::get_executor() const { return impl_->executor(); }

// 0 if the token has no readable id and get_me() has not succeeded yet.
std::int64_t BotApiClient::id() const { return impl_->bot_id(); }

// Takes its arguments by value so that they live in this coroutine's frame: Impl::call() keeps
// only a view and a reference to them while it is suspended.
asio::awaitable<json::value> BotApiClient::call(std::string method, json::object params) {
  co_return co_await translate_cancellation(impl_->call(method, params));
}

asio::awaitable<types::User> BotApiClient::get_me() {
  types::User me = parse_user(co_await call("getMe", json::object()));
  impl_->set_bot_id(me.id);
  {
    const std::lock_guard lock(username_mutex_);
    username_ = me.username;
  }
  co_return me;
}

std::optional<std::string> BotApiClient::username() const {
  const std::lock_guard lock(username_mutex_);
  return username_;
}

// Not a repeatable method: when the connection breaks after sending, the caller gets the failure
// and cannot tell whether the message was shown.
asio::awaitable<types::Message> BotApiClient::send_message(SendMessageParams params) {
  co_return parse_message(co_await call("sendMessage", to_json(params)));
}

asio::awaitable<types::Message> BotApiClient::edit_message_text(EditMessageTextParams params) {
  co_return parse_message(co_await call("editMessageText", to_json(params)));
}

// The result is dropped here as in the other void methods; a refusal arrives as an exception.
asio::awaitable<void> BotApiClient::delete_message(DeleteMessageParams params) {
  co_await call("deleteMessage", to_json(params));
}

asio::awaitable<types::Message> BotApiClient::send_invoice(SendInvoiceParams params) {
  co_return parse_message(co_await call("sendInvoice", to_json(params)));
}

asio::awaitable<void> BotApiClient::answer_pre_checkout_query(AnswerPreCheckoutQueryParams params) {
  co_await call("answerPreCheckoutQuery", to_json(params));
}

asio::awaitable<void> BotApiClient::answer_callback_query(AnswerCallbackQueryParams params) {
  co_await call("answerCallbackQuery", to_json(params));
}

// Goes to Impl::call() directly because only that takes the poll time, which lengthens the read
// deadline; a negative timeout adds nothing. The updates are returned unparsed, so one malformed
// update does not spoil the rest of the batch.
asio::awaitable<json::array> BotApiClient::get_updates(GetUpdatesParams params) {
  const auto long_poll = std::chrono::seconds(std::max(params.timeout, 0));
  json::value result =
      co_await translate_cancellation(impl_->call("getUpdates", to_json(params), long_poll));
  if (!result.is_array()) throw ParseError("getUpdates: the result is not an array");
  co_return std::move(result.get_array());
}

asio::awaitable<void> BotApiClient::set_webhook(SetWebhookParams params) {
  co_await call("setWebhook", to_json(params));
}

asio::awaitable<void> BotApiClient::delete_webhook(DeleteWebhookParams params) {
  co_await call("deleteWebhook", to_json(params));
}

asio::awaitable<types::WebhookInfo> BotApiClient::get_webhook_info() {
  co_return parse_webhook_info(co_await call("getWebhookInfo", json::object()));
}

asio::awaitable<std::vector<types::BotCommand>> BotApiClient::get_my_commands() {
  co_return parse_bot_commands(co_await call("getMyCommands", json::object()));
}

asio::awaitable<void> BotApiClient::set_my_commands(SetMyCommandsParams params) {
  co_await call("setMyCommands", to_json(params));
}

}  // namespace framework::transport
