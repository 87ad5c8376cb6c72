#pragma once

// Test helpers that talk to the emulator the way an outside client does: a plain Beast HTTP(S)
// client (deliberately not the framework's), a small webhook receiver and a fixture with a
// running emulator and one user.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "emulator/emulator.hpp"

namespace emulator::testing {

// One answer of the emulator: the HTTP status, the Retry-After header and the JSON body.
struct Answer {
  unsigned status = 0;
  std::optional<std::string> retry_after;
  boost::json::object body;

  [[nodiscard]] bool ok() const { return body.at("ok").as_bool(); }
  [[nodiscard]] const boost::json::value& result() const { return body.at("result"); }
  [[nodiscard]] std::string description() const;
  [[nodiscard]] std::int64_t error_code() const { return body.at("error_code").as_int64(); }
};

// An answer as it came, for bodies that may not be JSON.
struct RawAnswer {
  unsigned status = 0;
  std::string body;
};

// A blocking HTTP/1.1 client over one keep-alive connection, reconnecting after the server
// closed it. A transport failure (the connection dropped) throws boost::system::system_error.
class HttpClient {
public:
  explicit HttpClient(unsigned short port);

  Answer post_json(const std::string& target, const boost::json::object& body);
  RawAnswer post_json_raw(const std::string& target, const boost::json::object& body);
  Answer post_form(const std::string& target, const std::string& form);
  Answer get(const std::string& target);
  // How many TCP connections this client has opened.
  [[nodiscard]] int connections_opened() const { return connections_opened_; }

private:
  Answer exchange(const std::string& method, const std::string& target,
                  const std::string& content_type, const std::string& body);
  RawAnswer exchange_raw(const std::string& method, const std::string& target,
                         const std::string& content_type, const std::string& body,
                         std::optional<std::string>* retry_after = nullptr);

  unsigned short port_;
  boost::asio::io_context io_;
  std::optional<boost::beast::tcp_stream> stream_;
  int connections_opened_ = 0;
};

// The same over TLS, trusting only `certificate_pem` and checking that it names 127.0.0.1. A
// refused handshake throws boost::system::system_error.
class HttpsClient {
public:
  HttpsClient(unsigned short port, const std::string& certificate_pem);

  Answer get(const std::string& target);
  [[nodiscard]] int connections_opened() const { return connections_opened_; }

private:
  unsigned short port_;
  boost::asio::io_context io_;
  boost::asio::ssl::context context_{boost::asio::ssl::context::tls_client};
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  int connections_opened_ = 0;
};

// HttpClient bound to the Bot API of an emulator.
class BotClient {
public:
  explicit BotClient(const Emulator& emulator)
      : http_(emulator.port()), prefix_("/bot" + emulator.options().token + "/") {}

  Answer call(std::string_view method, const boost::json::object& params = {}) {
    return http_.post_json(prefix_ + std::string(method), params);
  }
  RawAnswer call_raw(std::string_view method, const boost::json::object& params = {}) {
    return http_.post_json_raw(prefix_ + std::string(method), params);
  }
  Answer call_form(std::string_view method, const std::string& form) {
    return http_.post_form(prefix_ + std::string(method), form);
  }
  Answer call_query(std::string_view method, const std::string& query) {
    return http_.get(prefix_ + std::string(method) + "?" + query);
  }
  HttpClient& http() { return http_; }

private:
  HttpClient http_;
  std::string prefix_;
};

// A webhook endpoint on a free loopback port. Each POST is recorded and answered with the status
// `respond` picks for it (200 when none is set).
class WebhookReceiver {
public:
  struct Delivery {
    std::string target;
    std::optional<std::string> secret_token;
    boost::json::object update;
  };
  using Responder = std::function<unsigned(const Delivery&)>;

  explicit WebhookReceiver(Responder respond = {});
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::vector<Delivery> deliveries() const;

private:
  void serve();

  Responder respond_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  bool stopping_ = false;
  std::thread thread_;
};

// A running emulator with one user (id 1001, chat 1001) and a client for the bot's side.
class EmulatorTest : public ::testing::Test {
protected:
  static constexpr std::int64_t kUser = 1001;

  explicit EmulatorTest(EmulatorOptions options = {});

  // Sends a text message as the bot and returns its message id.
  std::int64_t bot_sends(const std::string& text, const boost::json::object& extra = {});
  // Sends a valid Stars invoice as the bot and returns its message id.
  std::int64_t bot_sends_invoice(const std::string& payload = "topup:100");
  // The updates getUpdates returns now (timeout 0), confirming those before `offset`.
  boost::json::array poll(std::optional<std::int64_t> offset = std::nullopt);

  Emulator emulator_;
  BotClient bot_;

private:
  static Emulator& started(Emulator& emulator) {
    emulator.start();
    return emulator;
  }
};

// The sendInvoice parameters of a valid Stars invoice for the test user.
boost::json::object stars_invoice(std::int64_t chat_id, const std::string& payload = "topup:100");

// `count` copies of `unit`.
std::string repeated(std::string_view unit, std::size_t count);

}  // namespace emulator::testing
