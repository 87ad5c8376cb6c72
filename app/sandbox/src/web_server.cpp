#include "web_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "web_assets.hpp"

namespace app::sandbox {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr std::size_t kBodyLimit = 64 * 1024;
// How often an idle event stream looks at the database for the panel, and says it is alive.
constexpr std::chrono::seconds kPanelRefresh{1};
constexpr int kPingEvery = 15;  // rounds of kPanelRefresh
// How often the accept loop looks for connections that wait too long, while nothing else happens.
constexpr std::chrono::milliseconds kLongestSweep{250};
// After a failed accept (at the open-files limit, say) the next try waits this long, twice as long
// after each further failure up to kLongestAcceptPause: the cause does not go away at once, and
// trying again at full speed only burns a core and fills the log.
constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};

std::int64_t ticks_now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

Response make_response(const Request& request, http::status status, std::string_view type,
                       std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("X-Frame-Options", "DENY");
  // The page's own files only: nothing from the internet, no inline script.
  response.set("Content-Security-Policy",
               "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

Response json_response(const Request& request, http::status status, const json::value& value) {
  return make_response(request, status, "application/json", json::serialize(value));
}

Response error_response(const Request& request, http::status status, std::string_view text) {
  return json_response(request, status, json::object{{"error", text}});
}

std::int64_t user_of(const boost::urls::url_view& url) {
  const auto it = url.params().find("user");
  if (it == url.params().end()) throw WebRequestError("no user given");
  try {
    return std::stoll((*it).value);
  } catch (const std::exception&) {
    throw WebRequestError("the user is not a number");
  }
}

// A POST must carry JSON: a form or a text/plain body from another site cannot, without a CORS
// preflight this server never answers; and an Origin, when sent, must be the page's own.
std::optional<std::string> refusal_of_post(const Request& request) {
  const auto type = request[http::field::content_type];
  if (!type.starts_with("application/json")) return "a POST takes application/json";
  const auto origin = request[http::field::origin];
  if (!origin.empty() && origin != "http://" + std::string(request[http::field::host])) {
    return "the Origin is not this page's";
  }
  return std::nullopt;
}

std::int64_t int_field(const json::object& body, std::string_view name) {
  const auto* value = body.if_contains(name);
  if (value == nullptr || !value->is_int64()) {
    throw WebRequestError(std::string("no whole number ") + std::string(name));
  }
  return value->as_int64();
}

std::string string_field(const json::object& body, std::string_view name) {
  const auto* value = body.if_contains(name);
  if (value == nullptr || !value->is_string()) {
    throw WebRequestError(std::string("no text ") + std::string(name));
  }
  return std::string(value->as_string());
}

Response act(WebChats& chats, const Request& request, std::string_view path) {
  if (const auto refusal = refusal_of_post(request)) {
    return error_response(request, http::status::forbidden, *refusal);
  }
  boost::system::error_code parse_error;
  const json::value parsed = json::parse(request.body(), parse_error);
  if (parse_error || !parsed.is_object()) {
    return error_response(request, http::status::bad_request, "the body is not a JSON object");
  }
  const json::object& body = parsed.as_object();
  const std::int64_t user = int_field(body, "user");
  if (path == "/api/send") {
    chats.send_text(user, string_field(body, "text"));
    return json_response(request, http::status::ok, json::object{});
  }
  if (path == "/api/press") {
    return json_response(
        request, http::status::ok,
        chats.press(user, int_field(body, "message_id"), string_field(body, "data")));
  }
  if (path == "/api/pay") {
    return json_response(request, http::status::ok, chats.pay(user, int_field(body, "message_id")));
  }
  return error_response(request, http::status::not_found, "no such action");
}

Response respond(WebChats& chats, const Request& request, const boost::urls::url_view& url) {
  const std::string path = url.path();
  if (request.method() == http::verb::post) return act(chats, request, path);
  if (request.method() != http::verb::get) {
    return error_response(request, http::status::method_not_allowed, "GET or POST");
  }
  if (path == "/api/about") return json_response(request, http::status::ok, chats.about());
  if (path == "/api/state") {
    const std::int64_t user = user_of(url);
    return json_response(request, http::status::ok,
                         json::object{{"chat", chats.chat(user)}, {"panel", chats.panel(user)}});
  }
  if (const auto asset = find_web_asset(path)) {
    return make_response(request, http::status::ok, content_type(asset->path),
                         std::string(asset->content));
  }
  return error_response(request, http::status::not_found, "not found");
}

// The user's chat and panel as server-sent events: one "data:" event with both whenever either
// changed, until the page goes or the server stops. The chat is watched as the emulator changes;
// the panel, a look at the database, once a second.
void stream_events(WebChats& chats, tcp::socket& socket, std::int64_t user,
                   const std::atomic<bool>& stopping) {
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head));
  std::string last_chat;
  std::string last_event;
  int quiet_rounds = 0;
  while (!stopping.load()) {
    std::string chat;
    chats.emulator().wait_for(
        [&] {
          if (stopping.load()) return true;
          chat = json::serialize(chats.chat(user));
          return chat != last_chat;
        },
        kPanelRefresh);
    if (stopping.load()) break;
    last_chat = chat;
    const std::string event =
        "data: " +
        json::serialize(json::object{{"chat", json::parse(chat)}, {"panel", chats.panel(user)}}) +
        "\n\n";
    if (event != last_event) {
      asio::write(socket, asio::buffer(event));
      last_event = event;
      quiet_rounds = 0;
    } else if (++quiet_rounds >= kPingEvery) {
      asio::write(socket, asio::buffer(std::string_view(": alive\n\n")));  // finds a page gone
      quiet_rounds = 0;
    }
  }
}

}  // namespace

WebServer::WebServer(WebChats& chats, const ListenAddress& address, WebServerLimits limits)
    : chats_(chats), limits_(limits), acceptor_(context_) {
  const tcp::endpoint endpoint(asio::ip::make_address(address.host), address.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
}

void WebServer::start() {
  accept_thread_ = std::thread([this] { accept_loop(); });
}

void WebServer::stop() {
  if (stopping_.exchange(true)) return;
  // shutdown() wakes a thread blocked in accept() or read() on the socket, where close() from
  // another thread would not.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  {
    const std::lock_guard lock(mutex_);  // so that a waiting accept loop cannot miss the news
  }
  changed_.notify_all();
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    const std::lock_guard lock(mutex_);
    for (auto& connection : connections_) {
      if (connection.descriptor >= 0) ::shutdown(connection.descriptor, SHUT_RDWR);
    }
  }
  for (auto& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  connections_.clear();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

void WebServer::accept_loop() {
  const auto sweep =
      std::clamp(limits_.request_wait / 2, std::chrono::milliseconds(10), kLongestSweep);
  std::chrono::milliseconds pause{0};
  std::size_t failures = 0;
  while (!stopping_.load()) {
    if (!room_for_one_more(sweep) || !listener_ready(sweep)) continue;
    boost::system::error_code error;
    tcp::socket socket = acceptor_.accept(error);
    if (stopping_.load()) break;
    if (!error && failures > 0) {
      spdlog::info("sandbox page: taking connections again after {} failed tries", failures);
      failures = 0;
      pause = std::chrono::milliseconds(0);
    }
    if (!error) {
      const std::lock_guard lock(mutex_);
      Connection& connection = connections_.emplace_back();
      connection.descriptor = socket.native_handle();
      connection.waiting_since.store(ticks_now());
      try {
        connection.thread = std::thread([this, &connection, socket = std::move(socket)]() mutable {
          serve(std::move(socket), connection);
        });
      } catch (const std::system_error& no_thread) {  // the socket went with the lambda
        connections_.pop_back();
        error = no_thread.code();
      }
    }
    if (error) {
      if (failures++ == 0) {
        spdlog::warn("sandbox page: cannot take a connection ({}); trying again at most once a "
                     "second until it works",
                     error.message());
      }
      pause = std::clamp(pause * 2, kFirstAcceptPause, kLongestAcceptPause);
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, pause, [this] { return stopping_.load(); });
    }
  }
}

bool WebServer::listener_ready(std::chrono::milliseconds wait) {
  pollfd listener{.fd = acceptor_.native_handle(), .events = POLLIN, .revents = 0};
  const int ready = ::poll(&listener, 1, static_cast<int>(wait.count()));
  return ready > 0 && !stopping_.load();
}

bool WebServer::room_for_one_more(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  tidy_connections();
  if (connections_.size() < limits_.max_connections) return true;
  changed_.wait_for(lock, wait, [this] {
    return stopping_.load() || std::any_of(connections_.begin(), connections_.end(),
                                           [](const Connection& c) { return c.done.load(); });
  });
  tidy_connections();
  return connections_.size() < limits_.max_connections && !stopping_.load();
}

void WebServer::tidy_connections() {
  const auto now = ticks_now();
  const auto longest_wait =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.request_wait).count();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = connections_.erase(it);
      continue;
    }
    const auto since = it->waiting_since.load();
    if (since != 0 && now - since > longest_wait && it->descriptor >= 0) {
      // Its blocked read fails at once, and its thread ends.
      ::shutdown(it->descriptor, SHUT_RDWR);
      it->waiting_since.store(0);
    }
    ++it;
  }
}

void WebServer::serve(tcp::socket socket, Connection& connection) {
  try {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      boost::system::error_code read_error;
      connection.waiting_since.store(ticks_now());
      http::read(socket, buffer, parser, read_error);
      connection.waiting_since.store(0);
      if (read_error) break;  // the page went, it waited too long, or the server stops
      const Request& request = parser.get();

      // A page of another site that a DNS rebinding sent here names its own host.
      if (!host_header_allowed(request[http::field::host], port_)) {
        http::write(socket, error_response(request, http::status::misdirected_request,
                                           "this host name is not the sandbox's"));
        break;
      }
      const auto url = boost::urls::parse_origin_form(request.target());
      if (!url) {
        http::write(socket, error_response(request, http::status::bad_request, "a bad target"));
        break;
      }
      if (request.method() == http::verb::get && url->path() == "/events") {
        std::int64_t user = 0;
        try {
          user = user_of(*url);
          (void)chats_.chat(user);
        } catch (const WebRequestError& error) {
          http::write(socket, error_response(request, http::status::bad_request, error.what()));
          break;
        }
        stream_events(chats_, socket, user, stopping_);
        break;
      }
      Response response;
      try {
        response = respond(chats_, request, *url);
      } catch (const WebRequestError& error) {
        response = error_response(request, http::status::bad_request, error.what());
      } catch (const std::exception& error) {
        response = error_response(request, http::status::internal_server_error, error.what());
      }
      http::write(socket, response);
      if (!response.keep_alive()) break;
    }
  } catch (const std::exception& error) {
    spdlog::debug("sandbox page: a connection ended: {}", error.what());
  }
  {
    const std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    socket.close(ignored);
    connection.descriptor = -1;
    connection.done.store(true);
  }
  changed_.notify_all();
}

}  // namespace app::sandbox
