/*
 * Sends each Bot API method as a JSON POST over HTTP/1.1 and hands back the `result` value of the
 * answer. A public method turns its parameters into JSON, and Impl::call() builds the request once
 * and then loops: exchange() leases a pooled connection or opens one, read_answer() tells a result
 * from a refusal, and the loop returns, waits, repeats or throws. A broken connection travels as
 * TransportFailure, which records whether the request may have left, because that decides if it
 * may be sent again. A refusal by Telegram ends as TelegramError, and an aborted network operation
 * as Cancelled, which the loop never repeats. The bot token appears in the request target alone;
 * logs and errors use a path with the token cut out.
 */
#include "framework/transport/api_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "framework/errors.hpp"
#include "framework/transport/connection_pool.hpp"

namespace framework::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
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

// The connection failed. `request_sent` tells whether Telegram may have received the request.
class TransportFailure : public Error {
public:
  TransportFailure(const std::string& what, bool request_sent)
      : Error(what), request_sent_(request_sent) {}
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

private:
  // False for failures while resolving, connecting or shaking hands; true from the first attempt
  // to write the request.
  bool request_sent_;
};

// Cancellation has to be sorted out first: as a TransportFailure it would make call() open a new
// connection and send the request again. An expired stream deadline is reported by Beast as its
// own timeout error, not as operation_aborted, so it does count as a connection failure.
[[noreturn]] void fail(const beast::error_code& error, std::string_view step,
                       std::string_view where, bool request_sent) {
  if (error == asio::error::operation_aborted) throw Cancelled{};
  throw TransportFailure(fmt::format("POST {} failed while {}: {}", where, step, error.message()),
                         request_sent);
}

// The base URL taken apart once, at construction: open() uses the host and port, make_request()
// the header and path.
struct Endpoint {
  bool tls = true;
  std::string host;  // for the resolver, SNI and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as the URL spells it
  std::string base_path;    // without a trailing '/'
};

// Works on its own copy, in lower case and without one trailing dot. "LocalHost." and
// "bot.localhost" are accepted, "localhost.example" is not.
bool is_loopback_name(std::string host) {
  // std::tolower is undefined for negative values, hence the detour through unsigned char.
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host == "localhost" || host.ends_with(".localhost");
}

// Checks the URL and throws Error for one the client cannot use, so a wrong setting shows when the
// client is built and not at its first call.
Endpoint parse_base_url(const std::string& base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) throw Error(fmt::format("the Bot API base URL '{}' is not a URL", base_url));
  const auto& url = *parsed;
  Endpoint endpoint;
  if (url.scheme_id() == boost::urls::scheme::https) {
    endpoint.tls = true;
  } else if (url.scheme_id() == boost::urls::scheme::http) {
    endpoint.tls = false;
  } else {
    throw Error(fmt::format("the Bot API base URL '{}' is neither https nor http", base_url));
  }
  // These parts have no place in Endpoint and would be dropped without a word, so a URL that has
  // them is refused.
  if (url.has_query() || url.has_fragment() || url.has_userinfo()) {
    throw Error(fmt::format("the Bot API base URL '{}' must be scheme, host, port and path only",
                            base_url));
  }

  bool loopback = false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      endpoint.host = url.host_ipv4_address().to_string();
      // The whole 127 block is loopback, not just its first address, so the first byte decides.
      loopback = url.host_ipv4_address().to_bytes()[0] == 127;
      break;
    case boost::urls::host_type::ipv6:
      // This form has no square brackets, as the resolver and make_address() expect it;
      // host_header below keeps the brackets of the URL.
      endpoint.host = url.host_ipv6_address().to_string();
      loopback = url.host_ipv6_address().is_loopback();
      break;
    case boost::urls::host_type::name:
      endpoint.host = url.host();
      loopback = is_loopback_name(endpoint.host);
      break;
    // No host at all, or a literal of a future IP version: both leave the host empty and fail the
    // next check.
    default: endpoint.host.clear();
  }
  if (endpoint.host.empty()) {
    throw Error(fmt::format("the Bot API base URL '{}' has no usable host", base_url));
  }
  // The token is part of every request's path, so plain http is accepted only when the host, as
  // written, is this machine. No name is resolved for the test.
  if (!endpoint.tls && !loopback) {
    throw Error(fmt::format(
        "refusing plain http to '{}': the bot token would travel unencrypted; use https",
        endpoint.host));
  }
  endpoint.port = url.has_port() ? std::string(url.port()) : (endpoint.tls ? "443" : "80");
  endpoint.host_header = std::string(url.encoded_host_and_port());
  // Stays percent-encoded because it goes into the request line as it is.
  endpoint.base_path = std::string(url.encoded_path());
  // make_request() adds its own "/bot", so "/api//" becomes "/api" and "/" becomes an empty path.
  while (!endpoint.base_path.empty() && endpoint.base_path.back() == '/') {
    endpoint.base_path.pop_back();
  }
  return endpoint;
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

// One keep-alive connection over a plain or TLS stream.
class Connection {
public:
  // Connections are owned and destroyed through pointers to this base.
  virtual ~Connection() = default;
  // Sends the request and reads its response, each step within `timeout`.
  virtual asio::awaitable<Response> exchange(const Request& request, Clock::duration timeout,
                                             std::string_view where) = 0;
  // False when the server closed the connection (or sent something unasked) while it was idle:
  // writing a request into it would fail after the request may have left.
  [[nodiscard]] virtual bool still_open() const = 0;
};

// The one implementation for both kinds of stream. open() connects the stream (and shakes hands
// for TLS) before the first exchange(); after that the object serves one exchange at a time, since
// stream and buffer are shared by all of them.
template <class Stream>
class StreamConnection final : public Connection {
public:
  // The streams are built from different arguments: an executor alone, or an executor and the TLS
  // context.
  template <class... Args>
  explicit StreamConnection(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() noexcept { return stream_; }

  asio::awaitable<Response> exchange(const Request& request, Clock::duration timeout,
                                     std::string_view where) override {
    // Deadlines belong to the TCP stream, which for TLS lies beneath the encrypting layer.
    auto& tcp_layer = beast::get_lowest_layer(stream_);
    beast::error_code write_error;
    tcp_layer.expires_after(timeout);
    co_await http::async_write(stream_, request,
                               asio::redirect_error(asio::use_awaitable, write_error));
    // Even a failed write may have delivered the request, in part or whole, so it counts as sent.
    if (write_error) fail(write_error, "sending the request", where, true);

    http::response_parser<http::string_body> parser;
    // A longer body ends the read with an error, which is handled like any other broken
    // connection.
    parser.body_limit(kBodyLimit);
    beast::error_code read_error;
    // Reading gets a deadline of its own, so with a timeout of 30s the whole exchange may last
    // nearly 60s.
    tcp_layer.expires_after(timeout);
    co_await http::async_read(stream_, buffer_, parser,
                              asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) fail(read_error, "reading the response", where, true);
    // No deadline runs on while the connection lies idle; the next exchange() sets a new one.
    tcp_layer.expires_never();
    co_return parser.release();
  }

  [[nodiscard]] bool still_open() const override {
    // Bytes left in the buffer came after the last response and would be taken for the start of
    // the next one.
    const auto& socket = beast::get_lowest_layer(stream_).socket();
    if (!socket.is_open() || buffer_.size() != 0) return false;
    char byte = 0;
    // Looks for one byte without waiting and without taking it out of the socket. On a quiet open
    // connection this fails with EAGAIN, the one good outcome: 0 means the peer closed, 1 that
    // unasked data is waiting. The const_cast is there because native_handle() is not const.
    const auto peeked =
        ::recv(const_cast<tcp::socket&>(socket).native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

private:
  static constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;
  Stream stream_;
  // Lives as long as the connection because a read may fetch more bytes than one response needs.
  beast::flat_buffer buffer_;
};

using PlainConnection = StreamConnection<beast::tcp_stream>;
using TlsConnection = StreamConnection<beast::ssl_stream<beast::tcp_stream>>;

// What Telegram answered: the result, or its refusal.
struct Answer {
  // Its presence alone marks success; the value inside may well be JSON null. The other fields
  // count only when it is empty.
  std::optional<json::value> result;
  int error_code = 0;
  std::string description;
  // In seconds; when unset, call() waits one second.
  std::optional<int> retry_after;
};

// The whole value must be one decimal number: "5" gives 5, while "5 s" or a date gives nothing. A
// minus sign is accepted here, and call() raises a negative wait to 0.
std::optional<int> header_seconds(const Response& response, http::field field) {
  const auto found = response.find(field);
  if (found == response.end()) return std::nullopt;
  const std::string_view text = found->value();
  int seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

// The `ok` field decides between result and refusal, not the HTTP status. The status only helps to
// describe bodies that are no Bot API answer, and fills in for a missing error code.
Answer read_answer(const Response& response, std::string_view where) {
  const int status = static_cast<int>(response.result_int());
  boost::system::error_code parse_error;
  // The whole answer in one growing block, freed with the last value taken from it, rather than
  // an allocation per string, array and object.
  json::value body =
      json::parse(response.body(), parse_error, json::make_shared_resource<json::monotonic_resource>());
  json::object* object = parse_error ? nullptr : body.if_object();
  const json::value* ok = object == nullptr ? nullptr : object->if_contains("ok");
  // A 200 means the request was served though its result cannot be read, so this case has its own
  // exception, which carries the body. An HTML page sent with a 502 goes on to the check below.
  if (parse_error && status == 200) {
    throw UnreadableAnswer(fmt::format("POST {} answered HTTP 200 with a body that is not JSON: {}",
                                       where, parse_error.message()),
                           response.body());
  }
  // `ok` is null whenever `object` is, so past this check `object` can be used without another
  // test.
  if (ok == nullptr || !ok->is_bool()) {
    throw Error(fmt::format("POST {} answered HTTP {} without a Bot API answer", where, status));
  }
  Answer answer;
  if (ok->get_bool()) {
    json::value* result = object->if_contains("result");
    if (result == nullptr) {
      // A success without a result becomes JSON null, so that call() still sees a success.
      answer.result.emplace();
    } else {
      answer.result.emplace(std::move(*result));  // no copy: it keeps the answer's block
    }
    return answer;
  }
  // The code in the body, when there is one, replaces the HTTP status.
  answer.error_code = status;
  if (const auto* code = object->if_contains("error_code"); code != nullptr && code->is_int64()) {
    answer.error_code = static_cast<int>(code->get_int64());
  }
  if (const auto* text = object->if_contains("description"); text != nullptr && text->is_string()) {
    answer.description = std::string(text->get_string());
  } else {
    answer.description = fmt::format("HTTP {}", status);
  }
  if (const auto* parameters = object->if_contains("parameters");
      parameters != nullptr && parameters->is_object()) {
    if (const auto* retry = parameters->get_object().if_contains("retry_after");
        retry != nullptr && retry->is_int64()) {
      // Narrowed a huge value would wrap, even to a negative wait.
      answer.retry_after = static_cast<int>(std::clamp<std::int64_t>(
          retry->get_int64(), 0, std::numeric_limits<int>::max()));
    }
  }
  // The header is asked only when the body gave no waiting time.
  if (!answer.retry_after) answer.retry_after = header_seconds(response, http::field::retry_after);
  return answer;
}

// Tells the observer a call began and, however it ends, that it ended.
class WatchedCall {
public:
  WatchedCall(ClientObserver* observer, std::string_view method)
      : observer_(observer), method_(method) {
    if (observer_ != nullptr) observer_->call_started(method_);
  }
  // Also runs when an exception leaves call() or its coroutine is destroyed while suspended, so
  // starts and ends stay paired.
  ~WatchedCall() {
    if (observer_ != nullptr) observer_->call_ended(method_);
  }
  // A copy would report the same end twice.
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

private:
  ClientObserver* observer_;
  // Only a view: the caller's method name has to outlive this object.
  std::string_view method_;
};

// read_answer() that tells the observer what came: Telegram's answer, or none.
Answer read_watched_answer(const Response& response, std::string_view where,
                           ClientObserver& observer, std::string_view method) {
  std::optional<Answer> answer;
  try {
    answer = read_answer(response, where);
  } catch (const Error& error) {
    // An answer that cannot be read counts as a failure for the observer, and the same exception
    // then goes on to the caller.
    observer.failed(method, error.what());
    throw;
  }
  // Code 0 stands for success.
  observer.answered(method, answer->result ? 0 : answer->error_code);
  return std::move(*answer);
}

}  // namespace

// Holds what all calls of one client share: settings, parsed endpoint, TLS context and connection
// pool. What belongs to a single call lives in the coroutine frame of call().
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

  // Each turn of the loop is one attempt. A call repeats at most once for a broken connection and
  // max_429_retries times for a 429, so with 3 allowed retries it makes 5 attempts at the most.
  // `request` and `where` live in this frame, which outlasts the inner coroutines that refer to
  // them.
  asio::awaitable<json::value> call(std::string_view method, const json::object& params,
                                    Clock::duration long_poll = {}) {
    const std::string where = fmt::format("{}/bot<redacted>/{}", endpoint_.base_path, method);
    const Request request = make_request(method, json::serialize(params));
    // During a long poll Telegram may stay silent for the whole poll time: 10s for requests and a
    // poll of 50s allow 60s.
    const Clock::duration timeout = config_.request_timeout + long_poll;
    ClientObserver* const observer = config_.observer.get();
    const WatchedCall watched(observer, method);
    int rate_limited = 0;
    // Never reset within a call: after one broken connection, later attempts, including those
    // after a 429, open new connections, and a second break is final.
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
      // Empty only when the handler above decided on another attempt.
      if (!response) continue;

      Answer answer = observer == nullptr ? read_answer(*response, where)
                                          : read_watched_answer(*response, where, *observer, method);
      if (answer.result) co_return std::move(*answer.result);
      // Once the retries are used up, a 429 is thrown like any other refusal, with the advised
      // wait in it.
      if (answer.error_code == 429 && rate_limited < config_.max_429_retries) {
        ++rate_limited;
        // No advice means 1s. A negative number can come from the header and becomes 0.
        const std::chrono::seconds advised(std::max(answer.retry_after.value_or(1), 0));
        // With 120s advised and 60s allowed the wait is 60s, and the warning below tells of the
        // difference.
        const auto wait = std::min(advised, config_.max_retry_after);
        if (wait < advised) {
          spdlog::warn("POST {}: Telegram advised waiting {}s; waiting {}s, the most allowed",
                       where, advised.count(), wait.count());
        }
        spdlog::warn("POST {} was refused with 429 ({}); trying again in {}s ({} of {})", where,
                     answer.description, wait.count(), rate_limited, config_.max_429_retries);
        if (observer != nullptr) observer->waits_after_429(method, wait);
        // The lease ended when exchange() returned, so this wait occupies no slot of the pool. A
        // cancellation here is thrown by Asio itself and does not pass through fail(); the public
        // methods wrap call() in translate_cancellation().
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

  // The only place that puts the real token into a string for sending; call() builds a redacted
  // path of its own for messages.
  Request make_request(std::string_view method, std::string body) const {
    Request request{http::verb::post,
                    fmt::format("{}/bot{}/{}", endpoint_.base_path, config_.token, method), 11};
    request.set(http::field::host, endpoint_.host_header);
    request.set(http::field::user_agent, "stars-bot");
    request.set(http::field::content_type, "application/json");
    request.set(http::field::accept, "application/json");
    request.keep_alive(true);
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it has to come after the body is set.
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
    // With `fresh`, a connection that came with the lease is replaced even if it looks usable,
    // since the attempt before has just failed on a pooled one.
    if (fresh || lease.connection() == nullptr) {
      std::unique_ptr<Connection> connection = co_await open(where);
      lease.set_connection(std::move(connection));
      if (config_.observer) config_.observer->connection_opened();
    }
    Response response = co_await lease.connection()->exchange(request, timeout, where);
    if (response.keep_alive()) lease.keep_alive();
    co_return response;
  }

  // Returns a connection ready for exchange(). Each failure in here is reported with request_sent
  // false, as no request byte has been written yet, so call() may try again even for methods that
  // must not be repeated.
  asio::awaitable<std::unique_ptr<Connection>> open(std::string_view where) {
    tcp::resolver resolver(executor_);
    beast::error_code resolve_error;
    const auto addresses = co_await resolver.async_resolve(
        endpoint_.host, endpoint_.port, asio::redirect_error(asio::use_awaitable, resolve_error));
    if (resolve_error) fail(resolve_error, "resolving the host", where, false);

    if (!endpoint_.tls) {
      auto connection = std::make_unique<PlainConnection>(executor_);
      co_await connect(connection->stream(), addresses, where);
      co_return std::move(connection);
    }

    auto connection = std::make_unique<TlsConnection>(executor_, *tls_context_);
    auto& stream = connection->stream();
    boost::system::error_code address_error;
    // Only a test: an error means that the host is a name and not an address.
    asio::ip::make_address(endpoint_.host, address_error);
    // SNI carries host names only, never an address.
    if (address_error &&
        !SSL_set_tlsext_host_name(stream.native_handle(), endpoint_.host.c_str())) {
      throw TransportFailure(fmt::format("POST {} failed: cannot set the TLS server name", where),
                             false);
    }
    stream.set_verify_mode(ssl::verify_peer);
    // A valid certificate chain is not enough, the certificate must also be issued for this host.
    // Both settings have to be in place before the handshake, which applies them.
    stream.set_verify_callback(ssl::host_name_verification(endpoint_.host));
    co_await connect(beast::get_lowest_layer(stream), addresses, where);

    beast::error_code handshake_error;
    // The handshake gets a full connect_timeout again, on top of the one spent on connecting.
    beast::get_lowest_layer(stream).expires_after(config_.connect_timeout);
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, handshake_error));
    if (handshake_error) fail(handshake_error, "performing the TLS handshake", where, false);
    co_return std::move(connection);
  }

  // Tries the resolved addresses in turn until one accepts; the one deadline covers all of them
  // together.
  asio::awaitable<void> connect(beast::tcp_stream& stream,
                                const tcp::resolver::results_type& addresses,
                                std::string_view where) {
    beast::error_code connect_error;
    stream.expires_after(config_.connect_timeout);
    co_await stream.async_connect(addresses,
                                  asio::redirect_error(asio::use_awaitable, connect_error));
    if (connect_error) fail(connect_error, "connecting", where, false);
    // Sends small requests without delay. An error is ignored on purpose, since the connection
    // works without the option.
    stream.socket().set_option(tcp::no_delay(true), connect_error);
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
  co_return me;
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
