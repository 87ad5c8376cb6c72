/*
 * Serves the Bot API and a control API over HTTP or HTTPS, as coroutines on one io_context. An
 * accepted socket gets its own coroutine, which reads a request, routes it, writes the answer and
 * repeats while the connection is kept alive. Bot calls are logged, carried out against the World,
 * delayed by the set latency, then answered; injected failures and held chats step in before the
 * World is called. Waiting coroutines own their timers and register pointers to them in the
 * Server, so that new updates, payment answers and shutdown() can wake them by cancelling; a woken
 * waiter then looks at the state again.
 */
#include "server.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "report.hpp"

namespace emulator::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// 16 MiB, or 16,777,216 bytes. A longer body makes the read fail, and the connection is closed
// without an answer.
constexpr std::uint64_t kMaxRequestBody = 16 * 1024 * 1024;
// A client that connects and never completes the handshake is let go after this.
constexpr std::chrono::seconds kHandshakeTimeout{10};

std::string lowercase(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

// Leaves the version, keep-alive and Content-Length to serve_requests(), which sets them just
// before writing, so the body may still be changed until then, as make_unreadable() does.
http::response<http::string_body> json_response(unsigned status, std::string body) {
  http::response<http::string_body> response;
  response.result(status);
  response.set(http::field::server, "bot-api-emulator");
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// result_json is pasted in unchanged and must already be serialized JSON; only the description is
// escaped here. "true" without a description gives {"ok":true,"result":true}.
http::response<http::string_body> ok_response(const std::string& result_json,
                                              const std::optional<std::string>& description = {}) {
  std::string body = "{\"ok\":true,\"result\":" + result_json;
  if (description) body += ",\"description\":" + boost::json::serialize(boost::json::string(*description));
  return json_response(200, body + "}");
}

http::response<http::string_body> error_response(const ApiError& error) {
  boost::json::object body{{"ok", false},
                           {"error_code", error.error_code},
                           {"description", error.description}};
  if (error.retry_after) body["parameters"] = boost::json::object{{"retry_after", *error.retry_after}};
  // A code outside 100 to 599 cannot serve as the HTTP status, so the status becomes 400 while the
  // body keeps the code: 429 is sent as 429, but 0 as 400.
  const bool http_code = error.error_code >= 100 && error.error_code <= 599;
  auto response = json_response(http_code ? static_cast<unsigned>(error.error_code) : 400,
                                boost::json::serialize(body));
  if (error.retry_after) response.set(http::field::retry_after, std::to_string(*error.retry_after));
  return response;
}

ApiError api_error(int code, std::string_view description) {
  return ApiError{code, std::string(description), std::nullopt};
}

boost::json::object payment_json(const PaymentResult& payment) {
  boost::json::object json{
      {"pre_checkout_query_id", payment.pre_checkout_query_id},
      {"answered", payment.answered},
      {"ok", payment.ok},
      {"answer_latency_ms", payment.answer_latency.count()},
      {"error", payment.error},
  };
  // Left out rather than written as null: pay_invoice() sets the two ids only for a payment that
  // went through.
  if (payment.payment_message_id) json["payment_message_id"] = *payment.payment_message_id;
  if (payment.telegram_payment_charge_id) {
    json["telegram_payment_charge_id"] = *payment.telegram_payment_charge_id;
  }
  return json;
}

boost::json::object request_json(const RecordedRequest& request) {
  boost::json::object json{{"method", request.method},
                           {"params", request.params},
                           {"answered", request.answered},
                           {"dropped", request.dropped}};
  if (request.error_code) json["error_code"] = *request.error_code;
  if (request.description) json["description"] = *request.description;
  if (!request.via.empty()) json["via"] = request.via;
  return json;
}

// Makes a getUpdates answer unreadable for a JSON parser while a text scan still finds every
// "update_id":N: an unquoted word goes in after the first update's id.
void make_unreadable(std::string& body) {
  constexpr std::string_view kKey = "\"update_id\":";
  const auto key = body.find(kKey);
  if (key == std::string::npos) return;
  auto end = key + kKey.size();
  while (end < body.size() && (std::isdigit(static_cast<unsigned char>(body[end])) != 0)) ++end;
  // {"update_id":12,"message":... becomes {"update_id":12,unreadable,"message":... and a body
  // without an update id stays as it was.
  body.insert(end, ",unreadable");
}

}  // namespace

// io, world and options are kept by reference and must outlive the Server. webhook_ is given the
// member on_change_, since the parameter has been moved from by then; this relies on on_change_
// being declared before webhook_. The certificate and key are loaded here, so unusable ones throw
// before listen() is reached.
Server::Server(asio::io_context& io, World& world, const EmulatorOptions& options,
               std::function<void()> on_change)
    : io_(io),
      world_(world),
      options_(options),
      on_change_(std::move(on_change)),
      acceptor_(io),
      webhook_(io, world, options, on_change_) {
  if (options_.tls) {
    tls_context_.emplace(asio::ssl::context::tls_server);
    tls_context_->set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                              asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    tls_context_->use_certificate_chain(asio::buffer(options_.tls->certificate));
    tls_context_->use_private_key(asio::buffer(options_.tls->private_key), asio::ssl::context::pem);
  }
}

void Server::listen() {
  const tcp::endpoint endpoint(asio::ip::make_address(options_.address), options_.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  // Read back from the socket, because with port 0 in the options the system picks a free one.
  port_ = acceptor_.local_endpoint().port();
  // Cleared before accept_loop() is spawned, whose loop would otherwise end at once; this also
  // lets listen() follow an earlier shutdown().
  stopping_ = false;
  webhook_.resume();
  asio::co_spawn(io_, accept_loop(), report_failure);
}

// Sets the flag first, so that woken coroutines find it when they resume. Closing and cancelling
// only queue the completions: no coroutine runs, and none erases its entry, while the containers
// are being walked. The coroutines remove their own entries as they finish.
void Server::shutdown() {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  for (auto& [id, socket] : connections_) socket->close(ignored);
  if (poller_ != nullptr) poller_->timer.cancel();
  for (auto& [id, timer] : payment_waiters_) timer->cancel();
  for (auto* timer : pauses_) timer->cancel();
  webhook_.shutdown();
}

// A hold of zero or less releases the chat, and a new positive one replaces the old. Calls already
// waiting keep the duration they started with, since carry_out() copies it.
void Server::hold_chats(const std::vector<std::int64_t>& chat_ids, std::chrono::milliseconds hold) {
  for (const auto chat : chat_ids) {
    if (hold > std::chrono::milliseconds::zero()) {
      held_chats_[chat] = hold;
    } else {
      held_chats_.erase(chat);
    }
  }
}

asio::awaitable<void> Server::pause(std::chrono::milliseconds duration) {
  // shutdown() has already cancelled the registered timers by now; one started later would keep
  // the io_context busy for its full duration.
  if (stopping_) co_return;
  asio::steady_timer timer(io_, duration);
  pauses_.insert(&timer);
  boost::system::error_code ignored;  // cancelled: the server stops
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The set holds a pointer into this coroutine's frame, so it has to go before the timer does.
  pauses_.erase(&timer);
}

// Adds to what is already queued, and a call of the method uses up one entry, oldest first.
// Failure A queued twice and then B once make three calls fail as A, A, B, and the fourth goes
// through. A times of zero or less adds nothing.
void Server::inject(const std::string& method, const Injection& injection, int times) {
  auto& queue = injections_[lowercase(method)];
  for (int i = 0; i < times; ++i) queue.push_back(injection);
}

std::optional<Injection> Server::take_injection(std::string_view method) {
  const auto it = injections_.find(lowercase(method));
  // A used-up queue stays in the map, so finding the method does not mean that a failure is left.
  if (it == injections_.end() || it->second.empty()) return std::nullopt;
  Injection injection = std::move(it->second.front());
  it->second.pop_front();
  return injection;
}

// Cancelling only wakes the waiting poll; get_updates() then checks for itself whether there is
// something to hand out.
void Server::updates_queued() {
  if (poller_ != nullptr) poller_->timer.cancel();
  webhook_.pump();
}

void Server::pre_checkout_answered(const std::string& query_id) {
  // No entry means that no pay_invoice() is waiting for this query, and there is nobody to wake.
  // The answer itself is not passed on here: the waiter reads it from the World.
  if (const auto it = payment_waiters_.find(query_id); it != payment_waiters_.end()) {
    it->second->cancel();
  }
}

asio::awaitable<void> Server::accept_loop() {
  while (!stopping_) {
    boost::system::error_code accept_error;
    tcp::socket socket =
        co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    if (accept_error) {
      // A closed acceptor ends the loop. Other errors, such as a client that gave up before it was
      // accepted, do not stop the server from taking the next one.
      if (accept_error == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    // As production front ends do (nginx's tcp_nodelay, on by default). Over TLS an answer past
    // 16 KiB leaves as several records, one write each, and Nagle's algorithm would hold each
    // after the first until the client's delayed ACK: up to 40 ms that Telegram does not add.
    boost::system::error_code option_error;  // a socket the client closed already: served as is
    socket.set_option(tcp::no_delay(true), option_error);
    // Spawned, not awaited, so that a slow client or a long poll does not hold up the next accept.
    // The socket moves into the new coroutine, which owns it from here.
    asio::co_spawn(io_, serve(std::move(socket)), report_failure);
  }
}

asio::awaitable<void> Server::serve(tcp::socket socket) {
  // The counter doubles as connections_accepted(), so a client whose TLS handshake fails is
  // counted too.
  const auto connection_id = ++next_connection_id_;
  if (!tls_context_) {
    beast::tcp_stream stream(std::move(socket));
    // The map points into the stream on this coroutine's frame; the entry must be erased before
    // the frame ends, or shutdown() would close a socket that no longer exists.
    connections_.emplace(connection_id, &stream.socket());
    co_await serve_requests(stream);
    connections_.erase(connection_id);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls_context_);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  connections_.emplace(connection_id, &tcp_layer.socket());
  boost::system::error_code handshake_error;  // a client that does not trust us, or not TLS
  tcp_layer.expires_after(kHandshakeTimeout);
  co_await stream.async_handshake(asio::ssl::stream_base::server,
                                  asio::redirect_error(asio::use_awaitable, handshake_error));
  // The deadline would otherwise stay on the stream and fail later reads and writes once the
  // connection is older than the handshake limit.
  tcp_layer.expires_never();
  if (!handshake_error) co_await serve_requests(stream);
  connections_.erase(connection_id);
}

template <class Stream>
asio::awaitable<void> Server::serve_requests(Stream& stream) {
  // Shared by the connection's requests, because one read can already take in the start of the
  // next request. The parser, by contrast, is good for a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  while (!stopping_) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxRequestBody);
    boost::system::error_code header_error;
    // Header and body are read in two steps so that an Expect header can be answered before the
    // client sends the body. An error here is often just the client closing an idle connection.
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, header_error));
    if (header_error) break;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // curl asks before sending a larger body, and would otherwise wait a second.
      http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
      boost::system::error_code continue_error;
      co_await http::async_write(stream, go_on,
                                 asio::redirect_error(asio::use_awaitable, continue_error));
      if (continue_error) break;
    }
    boost::system::error_code read_error;
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, read_error));
    if (read_error) break;
    const Request request = parser.release();

    Reply reply = co_await route(request);
    on_change_();
    // Leaving without writing is how an injected dropped connection looks to the client: the
    // socket closes with no answer.
    if (reply.drop_connection || stopping_) break;
    reply.response.version(request.version());
    reply.response.keep_alive(request.keep_alive());
    // Works out Content-Length, so it has to come after the last change to the body.
    reply.response.prepare_payload();
    boost::system::error_code write_error;
    co_await http::async_write(stream, reply.response,
                               asio::redirect_error(asio::use_awaitable, write_error));
    if (write_error || !reply.response.keep_alive()) break;
  }
  // Over TLS too without a close_notify: a client reads only while it awaits an answer, and
  // takes the connection as closed either way.
  boost::system::error_code ignored;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<Server::Reply> Server::route(const Request& request) {
  // Split by hand rather than by a strict URL parser: clients put characters such as "<" in
  // query strings unescaped, and Telegram takes them.
  const std::string_view target(request.target().data(), request.target().size());
  const auto question_mark = target.find('?');
  // Without a question mark the position is npos, and substr then takes the whole target as the
  // path.
  const std::string path = percent_decoded(target.substr(0, question_mark), false);
  const std::string_view query =
      question_mark == std::string_view::npos ? std::string_view{} : target.substr(question_mark + 1);

  if (options_.control_api && path.starts_with("/control/")) {
    // 9 is the length of "/control/", so "/control/press" runs the action "press". With the
    // control API off, such a path falls through to the 404 below.
    co_return co_await control(std::string_view(path).substr(9), query, request);
  }
  // "/via/NAME/bot<token>/..." is the Bot API too, with the caller named: each of several bot
  // processes on one emulator can be given its own BOT_API_URL, and its calls told apart.
  std::string_view bot_path = path;
  std::string via;
  // "/via/worker/bot<token>/getMe" gives via "worker" and leaves "/bot<token>/getMe". If no slash
  // follows the name, the rest is empty and is answered with 404.
  if (bot_path.starts_with("/via/")) {
    bot_path.remove_prefix(5);
    const auto end = bot_path.find('/');
    via = std::string(bot_path.substr(0, end));
    bot_path.remove_prefix(end == std::string_view::npos ? bot_path.size() : end);
  }
  if (!bot_path.starts_with("/bot")) co_return Reply{error_response(api_error(404, texts::kNotFound))};
  const std::string_view rest = bot_path.substr(4);
  const auto slash = rest.find('/');
  if (rest.substr(0, slash) != options_.token) {
    co_return Reply{error_response(api_error(401, texts::kInvalidToken))};
  }
  const std::string_view method = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // method and query are views into path and request. Awaiting the call here keeps both alive
  // until the answer is ready.
  co_return co_await bot_api(method, query, request, std::move(via));
}

asio::awaitable<Server::Reply> Server::bot_api(std::string_view method, std::string_view query,
                                               const Request& request, std::string via) {
  const auto canonical = canonical_method(method);
  Params params;
  // A parse error is kept rather than answered at once, so that the call is still logged and an
  // injected failure still takes precedence over it.
  std::optional<ApiError> params_error;
  try {
    params = Params::parse(request[http::field::content_type], query, request.body());
  } catch (const ApiException& refused) {
    params_error = refused.error();
  }
  // Logged before it is carried out, so that a call being held or long polling can already be
  // seen. An unknown method is logged under the name the client sent.
  const auto index = world_.record_request(canonical ? std::string(*canonical) : std::string(method),
                                           params.values(), std::move(via));
  on_change_();

  Outcome outcome = co_await carry_out(canonical, method, params, params_error);
  // The answer's way back to the bot (the call itself is carried out on arrival).
  if (options_.latency > std::chrono::milliseconds::zero()) co_await pause(options_.latency);
  if (outcome.reply.drop_connection) {
    world_.record_dropped(index);
  } else {
    world_.record_answer(index, outcome.error);
  }
  co_return std::move(outcome.reply);
}

// Decides in a fixed order: an injected failure, an unknown method, unreadable parameters, the
// chat's hold, and then the call itself. An injection is therefore used up even by a call that
// would have been refused anyway.
asio::awaitable<Server::Outcome> Server::carry_out(std::optional<std::string_view> canonical,
                                                   std::string_view method, const Params& params,
                                                   const std::optional<ApiError>& params_error) {
  if (auto injection = take_injection(method)) {
    if (injection->drop_connection) co_return Outcome{Reply{{}, true}, std::nullopt};
    co_return Outcome{Reply{error_response(injection->error)}, injection->error};
  }
  const auto refuse = [](const ApiError& error) {
    return Outcome{Reply{error_response(error)}, error};
  };
  if (!canonical) co_return refuse(api_error(404, texts::kMethodNotFound));
  if (params_error) co_return refuse(*params_error);

  if (const auto chat = world_.addressed_chat(*canonical, params)) {
    if (const auto held = held_chats_.find(*chat); held != held_chats_.end()) {
      // Copied, because hold_chats() may erase the map entry while this call is paused.
      const std::chrono::milliseconds hold = held->second;
      ++held_calls_;
      on_change_();
      co_await pause(hold);
      --held_calls_;
    }
  }

  std::optional<ApiError> refusal;
  try {
    // Handled apart from world_.call() because it may have to wait. The conflict it throws when
    // superseded is turned into an error answer by the catch below.
    if (*canonical == "getUpdates") {
      Reply updates = co_await get_updates(params);
      co_return Outcome{std::move(updates), std::nullopt};
    }
    // Comparing the generation before and after the call shows whether the webhook was changed,
    // without naming the methods that can do so.
    const auto webhook_generation = world_.webhook_generation();
    const CallResult answer = world_.call(*canonical, params);
    if (world_.webhook_generation() != webhook_generation) {
      // A new or removed webhook ends the deliveries to the old one; a long poll waiting
      // is woken to notice.
      webhook_.cancel_all();
      if (poller_ != nullptr) poller_->timer.cancel();
    }
    webhook_.pump();
    co_return Outcome{
        Reply{ok_response(boost::json::serialize(answer.result), answer.description)},
        std::nullopt};
  } catch (const ApiException& refused) {
    refusal = refused.error();
  }
  co_return refuse(*refusal);
}

asio::awaitable<Server::Reply> Server::get_updates(const Params& params) {
  const PollRequest poll = world_.begin_get_updates(params);
  if (poller_ != nullptr) {
    // Telegram lets the newest poll win; the waiting one is told it was terminated.
    poller_->superseded = true;
    poller_->timer.cancel();
    // Cleared here because the old poll resumes only later, by which time poller_ may point to
    // this one.
    poller_ = nullptr;
  }
  if (world_.has_pending_updates() || poll.timeout.count() == 0 || stopping_) {
    co_return hand_out_updates(poll.limit);
  }

  PollWaiter waiter{asio::steady_timer(io_)};
  poller_ = &waiter;
  // A fixed point in time, so that being woken does not start the timeout again: a 30-second poll
  // woken after 10 seconds with nothing to hand out waits at most 20 more.
  const auto deadline = std::chrono::steady_clock::now() + poll.timeout;
  while (!waiter.superseded && !stopping_ && !world_.has_pending_updates() && !world_.webhook() &&
         std::chrono::steady_clock::now() < deadline) {
    waiter.timer.expires_at(deadline);
    boost::system::error_code wait_error;  // cancelled: something changed, look again
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
  }
  // A superseded poll must not clear the pointer of the poll that replaced it, hence the
  // comparison. Otherwise the pointer has to go before waiter does.
  if (poller_ == &waiter) poller_ = nullptr;
  if (waiter.superseded) throw ApiException(409, std::string(texts::kPollConflict));
  co_return hand_out_updates(poll.limit);
}

Server::Reply Server::hand_out_updates(std::size_t limit) {
  // Asked before the hand-out, since only an answer that carries updates uses up one of the bodies
  // to spoil; an empty one leaves the count alone.
  const bool carries_updates = world_.has_pending_updates();
  Reply reply{ok_response(world_.hand_out_updates(limit))};
  if (carries_updates && corrupt_bodies_ > 0) {
    --corrupt_bodies_;
    make_unreadable(reply.response.body());
  }
  return reply;
}

asio::awaitable<PaymentResult> Server::pay_invoice(std::int64_t user_id, std::int64_t message_id,
                                                   PaymentUpdate update) {
  PaymentResult result;
  result.pre_checkout_query_id = world_.user_starts_payment(user_id, message_id);
  on_change_();
  const std::string& query_id = result.pre_checkout_query_id;

  asio::steady_timer timer(io_, options_.pre_checkout_timeout);
  payment_waiters_[query_id] = &timer;
  for (;;) {
    // Looked up again on each round, as the World may have changed during the wait. The check
    // comes before the first wait because an answer given before the timer was registered had
    // nothing to cancel.
    const PreCheckout* query = world_.pre_checkout(query_id);
    if (query == nullptr || query->answer || stopping_) break;
    boost::system::error_code wait_error;  // cancelled: the bot answered
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    // A cancelled wait goes round again to look for the answer. Cancelling does not move the
    // timer's expiry, so only the remaining time is waited for.
    if (!wait_error) break;  // the time is up
  }
  payment_waiters_.erase(query_id);

  const PreCheckout* query = world_.pre_checkout(query_id);
  // Checked afresh, so an answer that arrived just as the time ran out still counts. A shutdown
  // during the wait ends here too, with the same error text.
  if (query == nullptr || !query->answer) {
    world_.expire_pre_checkout(query_id);
    result.error = "the bot did not answer the pre-checkout query in time";
    on_change_();
    co_return result;
  }
  result.answered = true;
  // The latency and the error message are copied out before the World is told to expire or
  // complete the query, as the pointer may not outlast that.
  result.answer_latency = query->answer->latency;
  if (!query->answer->ok) {
    result.error = query->answer->error_message;
    world_.expire_pre_checkout(query_id);
    co_return result;
  }
  const CompletedPayment payment = world_.complete_payment(query_id, update);
  result.ok = true;
  result.payment_message_id = payment.message_id;
  result.telegram_payment_charge_id = payment.telegram_payment_charge_id;
  on_change_();
  co_return result;
}

asio::awaitable<Server::Reply> Server::control(std::string_view action, std::string_view query,
                                               const Request& request) {
  std::optional<std::string> failure;
  try {
    const Params params = Params::parse(request[http::field::content_type], query, request.body());
    const auto user_id = [&] {
      // An unknown positive id is added as "User 7" for 7; zero, a negative or a missing id adds
      // nobody and is passed on to the World as it is.
      const std::int64_t id = params.integer("user_id").value_or(0);
      // Scripts need not introduce their users first.
      if (id > 0 && !world_.has_user(id)) world_.add_user(User{id, "User " + std::to_string(id)});
      return id;
    };
    const auto message_id = [&] { return params.integer("message_id").value_or(0); };

    if (action == "add_user") {
      const std::int64_t id = params.integer("id").value_or(params.integer("user_id").value_or(0));
      world_.add_user(User{id, params.string("first_name").value_or("User " + std::to_string(id)),
                           params.string("username"), params.string("language_code")});
      co_return Reply{ok_response("true")};
    }
    if (action == "send_text") {
      const auto id = world_.user_sends_text(user_id(), params.string("text").value_or(""));
      co_return Reply{ok_response(boost::json::serialize(boost::json::object{{"message_id", id}}))};
    }
    if (action == "send_photo") {
      const auto id = world_.user_sends_photo(user_id(), params.string("caption"));
      co_return Reply{ok_response(boost::json::serialize(boost::json::object{{"message_id", id}}))};
    }
    if (action == "press") {
      const auto id =
          world_.user_presses_button(user_id(), message_id(), params.string("data").value_or(""));
      co_return Reply{
          ok_response(boost::json::serialize(boost::json::object{{"callback_query_id", id}}))};
    }
    if (action == "pay") {
      const auto user = user_id();
      const PaymentUpdate update = params.boolean("drop_update").value_or(false)
                                       ? PaymentUpdate::dropped
                                       : PaymentUpdate::delivered;
      // This request is answered only once the bot has replied or the time is up. Other
      // connections have coroutines of their own, so the bot's calls get through meanwhile.
      const PaymentResult payment = co_await pay_invoice(user, message_id(), update);
      co_return Reply{ok_response(boost::json::serialize(payment_json(payment)))};
    }
    if (action == "refund_outside") {
      world_.refund_outside(user_id(), params.string("telegram_payment_charge_id").value_or(""));
      co_return Reply{ok_response("true")};
    }
    if (action == "inject_update") {
      world_.inject_raw_update(request.body());
      co_return Reply{ok_response("true")};
    }
    if (action == "messages") {
      boost::json::array messages;
      for (const auto& message : world_.messages(params.integer("chat_id").value_or(0))) {
        messages.push_back(world_.message_json(message));
      }
      co_return Reply{ok_response(boost::json::serialize(messages))};
    }
    if (action == "requests") {
      const auto method = params.string("method");
      boost::json::array requests;
      for (const auto& recorded : world_.requests()) {
        // Without a method parameter the whole log is returned; otherwise names are compared
        // regardless of case.
        if (!method || lowercase(*method) == lowercase(recorded.method)) {
          requests.push_back(request_json(recorded));
        }
      }
      co_return Reply{ok_response(boost::json::serialize(requests))};
    }
    co_return Reply{error_response(api_error(404, texts::kNotFound))};
  } catch (const ApiException& refused) {
    failure = refused.error().description;
  } catch (const std::invalid_argument& misuse) {
    failure = misuse.what();
  }
  // A refusal is answered with 400 whatever code it carried; an unknown action got its 404 above.
  co_return Reply{error_response(api_error(400, *failure))};
}

}  // namespace emulator::detail
