#include "support.hpp"

#include <stdexcept>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace emulator::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

tcp::endpoint loopback(unsigned short port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

}  // namespace

std::string Answer::description() const {
  const auto* description = body.if_contains("description");
  return description != nullptr && description->is_string() ? std::string(description->as_string())
                                                            : std::string{};
}

HttpClient::HttpClient(unsigned short port) : port_(port) {}

Answer HttpClient::post_json(const std::string& target, const boost::json::object& body) {
  return exchange("POST", target, "application/json", boost::json::serialize(body));
}

Answer HttpClient::post_form(const std::string& target, const std::string& form) {
  return exchange("POST", target, "application/x-www-form-urlencoded", form);
}

Answer HttpClient::get(const std::string& target) { return exchange("GET", target, "", ""); }

RawAnswer HttpClient::post_json_raw(const std::string& target, const boost::json::object& body) {
  return exchange_raw("POST", target, "application/json", boost::json::serialize(body));
}

Answer HttpClient::exchange(const std::string& method, const std::string& target,
                            const std::string& content_type, const std::string& body) {
  Answer answer;
  // RawAnswer has no place for Retry-After, so the header travels through the pointer straight
  // into the answer.
  const RawAnswer raw = exchange_raw(method, target, content_type, body, &answer.retry_after);
  answer.status = raw.status;
  // Throws when the body is not JSON or its top level is not an object; post_json_raw skips this
  // step.
  answer.body = boost::json::parse(raw.body).as_object();
  return answer;
}

RawAnswer HttpClient::exchange_raw(const std::string& method, const std::string& target,
                                   const std::string& content_type, const std::string& body,
                                   std::optional<std::string>* retry_after) {
  if (!stream_) {
    stream_.emplace(io_);
    stream_->connect(loopback(port_));
    // Counted after the connect has succeeded, so a test can tell a reused connection from a new
    // one.
    ++connections_opened_;
  }
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(true);
  // GET passes an empty type, so it sends no Content-Type header.
  if (!content_type.empty()) request.set(http::field::content_type, content_type);
  request.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  request.prepare_payload();

  http::response<http::string_body> response;
  try {
    http::write(*stream_, request);
    beast::flat_buffer buffer;
    http::read(*stream_, buffer, response);
  } catch (...) {
    // A failed write or read can leave half a message on the connection. Dropping the stream makes
    // the next call connect afresh, while the error still reaches the caller.
    stream_.reset();
    throw;
  }
  // The server will close this connection, so the next call must not write to it.
  if (!response.keep_alive()) stream_.reset();

  if (const auto header = response.find(http::field::retry_after);
      retry_after != nullptr && header != response.end()) {
    *retry_after = std::string(header->value());
  }
  return RawAnswer{response.result_int(), std::move(response.body())};
}

HttpsClient::HttpsClient(unsigned short port, const std::string& certificate_pem) : port_(port) {
  context_.add_certificate_authority(asio::buffer(certificate_pem));
  // Without peer verification an OpenSSL client goes on with a certificate it could not verify,
  // and the authority added above would decide nothing.
  context_.set_verify_mode(asio::ssl::verify_peer);
}

Answer HttpsClient::get(const std::string& target) {
  if (!stream_) {
    stream_.emplace(io_, context_);
    // The name check runs during the handshake, so it has to be installed before it.
    stream_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    try {
      stream_->next_layer().connect(loopback(port_));
      // Counted between the TCP connect and the handshake: a refused certificate still adds one.
      ++connections_opened_;
      stream_->handshake(asio::ssl::stream_base::client);
    } catch (...) {
      // If the stream stayed set, the next get() would skip the handshake and write to a session
      // that was never established.
      stream_.reset();
      throw;
    }
  }
  http::request<http::string_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.keep_alive(true);
  http::response<http::string_body> response;
  try {
    http::write(*stream_, request);
    beast::flat_buffer buffer;
    http::read(*stream_, buffer, response);
  } catch (...) {
    stream_.reset();
    throw;
  }
  if (!response.keep_alive()) stream_.reset();
  Answer answer;
  answer.status = response.result_int();
  answer.body = boost::json::parse(response.body()).as_object();
  return answer;
}

// Port 0 lets the system pick a free port, which is read back before the thread starts. The thread
// starts in the body, when the members serve() uses have been built.
WebhookReceiver::WebhookReceiver(Responder respond)
    : respond_(std::move(respond)), acceptor_(io_, loopback(0)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { serve(); });
}

WebhookReceiver::~WebhookReceiver() {
  {
    // The flag must be set before the waking connection is made. In the other order serve() could
    // see it unset, go on waiting, and leave the join below hanging.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // Wake the blocking accept with one last connection.
  tcp::socket waker(io_);
  boost::system::error_code ignored;
  waker.connect(loopback(port_), ignored);
  // serve() uses the acceptor, the mutex and the list until it returns, so it has to end before
  // the members are destroyed.
  thread_.join();
}

std::string WebhookReceiver::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/hook";
}

std::vector<WebhookReceiver::Delivery> WebhookReceiver::deliveries() const {
  // Returns a copy, so the caller can walk it while serve() goes on appending.
  std::lock_guard lock(mutex_);
  return deliveries_;
}

void WebhookReceiver::serve() {
  for (;;) {
    tcp::socket socket(io_);
    boost::system::error_code accept_error;
    acceptor_.accept(socket, accept_error);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (accept_error) continue;

    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    boost::system::error_code read_error;
    http::read(socket, buffer, request, read_error);
    if (read_error) continue;

    Delivery delivery{std::string(request.target()), std::nullopt,
                      boost::json::parse(request.body()).as_object()};
    if (const auto secret = request.find("X-Telegram-Bot-Api-Secret-Token");
        secret != request.end()) {
      delivery.secret_token = std::string(secret->value());
    }
    const unsigned status = respond_ ? respond_(delivery) : 200;
    {
      std::lock_guard lock(mutex_);
      deliveries_.push_back(delivery);
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(status);
    response.keep_alive(false);
    response.body() = "{}";
    response.prepare_payload();
    boost::system::error_code write_error;
    http::write(socket, response, write_error);
    socket.shutdown(tcp::socket::shutdown_both, write_error);
  }
}

// The emulator member is declared before the client and so is built first; started() then runs it
// before BotClient asks for its port.
EmulatorTest::EmulatorTest(EmulatorOptions options)
    : emulator_(std::move(options)), bot_(started(emulator_)) {
  emulator_.add_user(User{kUser, "Alice", "alice", "en"});
}

std::int64_t EmulatorTest::bot_sends(const std::string& text, const boost::json::object& extra) {
  // The fixed keys are set after the copy, so they win over a chat_id or text in `extra`.
  boost::json::object params = extra;
  params["chat_id"] = kUser;
  params["text"] = text;
  const Answer answer = bot_.call("sendMessage", params);
  if (!answer.ok()) throw std::runtime_error("sendMessage failed: " + answer.description());
  return answer.result().at("message_id").as_int64();
}

std::int64_t EmulatorTest::bot_sends_invoice(const std::string& payload) {
  const Answer answer = bot_.call("sendInvoice", stars_invoice(kUser, payload));
  if (!answer.ok()) throw std::runtime_error("sendInvoice failed: " + answer.description());
  return answer.result().at("message_id").as_int64();
}

boost::json::array EmulatorTest::poll(std::optional<std::int64_t> offset) {
  boost::json::object params{{"timeout", 0}};
  // Without an offset the parameter is left out rather than sent as 0.
  if (offset) params["offset"] = *offset;
  const Answer answer = bot_.call("getUpdates", params);
  if (!answer.ok()) throw std::runtime_error("getUpdates failed: " + answer.description());
  return answer.result().as_array();
}

boost::json::object stars_invoice(std::int64_t chat_id, const std::string& payload) {
  return boost::json::object{
      {"chat_id", chat_id},
      {"title", "100 Stars"},
      {"description", "Top up your balance"},
      {"payload", payload},
      {"currency", "XTR"},
      {"prices", boost::json::array{boost::json::object{{"label", "Top up"}, {"amount", 100}}}},
  };
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  // One allocation for the whole result: "ab" taken 3 times reserves 6 bytes.
  text.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

}  // namespace emulator::testing
