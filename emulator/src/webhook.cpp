#include "webhook.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "report.hpp"

namespace emulator::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

std::optional<int> seconds_from(std::string_view header) {
  int seconds = 0;
  const auto [end, error] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (error != std::errc{} || end != header.data() + header.size() || seconds < 0) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace

WebhookDeliverer::WebhookDeliverer(asio::io_context& io, World& world,
                                   const EmulatorOptions& options, std::function<void()> on_change)
    : io_(io), world_(world), options_(options), on_change_(std::move(on_change)) {}

void WebhookDeliverer::pump() {
  if (stopping_ || !world_.webhook()) return;
  while (deliveries_.size() < world_.webhook()->max_connections) {
    auto update = world_.take_deliverable();
    if (!update) break;
    const auto id = ++next_delivery_id_;
    auto delivery = std::make_shared<Delivery>(io_);
    deliveries_.emplace(id, delivery);
    asio::co_spawn(
        io_, deliver(id, std::move(*update), world_.webhook_generation(), std::move(delivery)),
        report_failure);
  }
}

void WebhookDeliverer::cancel_all() {
  for (auto& [id, delivery] : deliveries_) {
    delivery->cancelled = true;
    delivery->resolver.cancel();
    delivery->retry_timer.cancel();
    if (delivery->stream) delivery->stream->cancel();
  }
  deliveries_.clear();
}

void WebhookDeliverer::shutdown() {
  stopping_ = true;
  cancel_all();
}

asio::awaitable<void> WebhookDeliverer::deliver(std::uint64_t delivery_id, QueuedUpdate update,
                                                std::uint64_t generation,
                                                std::shared_ptr<Delivery> delivery) {
  const auto current = [&] {
    return !delivery->cancelled && world_.webhook() && world_.webhook_generation() == generation;
  };
  auto delay = options_.webhook_retry_delay;
  while (current()) {
    const WebhookConfig webhook = *world_.webhook();
    const Attempt attempt = co_await post(webhook, update.json, *delivery);
    if (!current()) break;
    if (attempt.status && *attempt.status >= 200 && *attempt.status < 300) {
      world_.delivered(update, generation);
      deliveries_.erase(delivery_id);
      on_change_();
      pump();
      co_return;
    }
    world_.delivery_failed(attempt.error);
    on_change_();

    const auto wait = attempt.retry_after ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::seconds(*attempt.retry_after))
                                          : delay;
    delay = std::min(delay * 2, options_.webhook_max_retry_delay);
    delivery->retry_timer.expires_after(wait);
    boost::system::error_code wait_error;
    co_await delivery->retry_timer.async_wait(
        asio::redirect_error(asio::use_awaitable, wait_error));
  }
  deliveries_.erase(delivery_id);
}

asio::awaitable<WebhookDeliverer::Attempt> WebhookDeliverer::post(const WebhookConfig& webhook,
                                                                  const std::string& body,
                                                                  Delivery& delivery) {
  const auto url = boost::urls::parse_absolute_uri(webhook.url);
  if (!url) co_return Attempt{std::nullopt, std::nullopt, "Invalid webhook URL"};
  const std::string host = url->host();
  const std::string port = url->port().empty() ? std::string("80") : std::string(url->port());
  std::string target =
      url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
  if (url->has_query()) target += "?" + std::string(url->encoded_query());

  boost::system::error_code resolve_error;
  const auto endpoints = co_await delivery.resolver.async_resolve(
      host, port, asio::redirect_error(asio::use_awaitable, resolve_error));
  if (resolve_error) co_return Attempt{std::nullopt, std::nullopt, "Failed to resolve host"};

  auto& stream = delivery.stream.emplace(io_);
  stream.expires_after(options_.webhook_request_timeout);
  boost::system::error_code connect_error;
  co_await stream.async_connect(endpoints,
                                asio::redirect_error(asio::use_awaitable, connect_error));
  if (connect_error) co_return Attempt{std::nullopt, std::nullopt, connect_error.message()};

  http::request<http::string_body> request{http::verb::post, target, 11};
  request.set(http::field::host, host + ":" + port);
  request.set(http::field::user_agent, "bot-api-emulator");
  request.set(http::field::content_type, "application/json");
  if (!webhook.secret_token.empty()) {
    request.set("X-Telegram-Bot-Api-Secret-Token", webhook.secret_token);
  }
  request.keep_alive(false);
  request.body() = body;
  request.prepare_payload();
  boost::system::error_code write_error;
  co_await http::async_write(stream, request,
                             asio::redirect_error(asio::use_awaitable, write_error));
  if (write_error) co_return Attempt{std::nullopt, std::nullopt, write_error.message()};

  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  boost::system::error_code read_error;
  co_await http::async_read(stream, buffer, response,
                            asio::redirect_error(asio::use_awaitable, read_error));
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  delivery.stream.reset();
  if (read_error) co_return Attempt{std::nullopt, std::nullopt, read_error.message()};

  Attempt attempt{response.result_int(), std::nullopt,
                  "Wrong response from the webhook: " + std::to_string(response.result_int()) +
                      " " + std::string(response.reason())};
  if (const auto retry_after = response.find(http::field::retry_after);
      retry_after != response.end()) {
    attempt.retry_after = seconds_from(retry_after->value());
  }
  co_return attempt;
}

}  // namespace emulator::detail
