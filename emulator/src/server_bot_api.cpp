// The server's requests: the Bot API path and token checked, a call carried out with the
// failures and holds a test asked for, and long polls.

#include "server.hpp"

#include <cctype>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "lowercase.hpp"
#include "responses.hpp"

namespace emulator::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Makes a getUpdates answer unreadable for a JSON parser while a text scan still finds every
// "update_id":N: an unquoted word goes in after the first update's id.
void make_unreadable(std::string& body) {
  constexpr std::string_view kKey = "\"update_id\":";
  const auto key = body.find(kKey);
  if (key == std::string::npos) return;
  auto end = key + kKey.size();
  while (end < body.size() && (std::isdigit(static_cast<unsigned char>(body[end])) != 0)) ++end;
  body.insert(end, ",unreadable");
}

}  // namespace

void Server::hold_chats(const std::vector<std::int64_t>& chat_ids, std::chrono::milliseconds hold) {
  for (const auto chat : chat_ids) {
    if (hold > std::chrono::milliseconds::zero()) {
      held_chats_[chat] = hold;
    } else {
      held_chats_.erase(chat);
    }
  }
}

void Server::inject(const std::string& method, const Injection& injection, int times) {
  auto& queue = injections_[lowercase(method)];
  for (int i = 0; i < times; ++i) queue.push_back(injection);
}

std::optional<Injection> Server::take_injection(std::string_view method) {
  const auto it = injections_.find(lowercase(method));
  if (it == injections_.end() || it->second.empty()) return std::nullopt;
  Injection injection = std::move(it->second.front());
  it->second.pop_front();
  return injection;
}

asio::awaitable<Server::Reply> Server::route(const Request& request) {
  // Split by hand rather than by a strict URL parser: clients put characters such as "<" in
  // query strings unescaped, and Telegram takes them.
  const std::string_view target(request.target().data(), request.target().size());
  const auto question_mark = target.find('?');
  const std::string path = percent_decoded(target.substr(0, question_mark), false);
  const std::string_view query = question_mark == std::string_view::npos
                                     ? std::string_view{}
                                     : target.substr(question_mark + 1);

  if (options_.control_api && path.starts_with("/control/")) {
    co_return co_await control(std::string_view(path).substr(9), query, request);
  }
  // "/via/NAME/bot<token>/..." is the Bot API too, with the caller named: each of several bot
  // processes on one emulator can be given its own BOT_API_URL, and its calls told apart.
  std::string_view bot_path = path;
  std::string via;
  if (bot_path.starts_with("/via/")) {
    bot_path.remove_prefix(5);
    const auto end = bot_path.find('/');
    via = std::string(bot_path.substr(0, end));
    bot_path.remove_prefix(end == std::string_view::npos ? bot_path.size() : end);
  }
  if (!bot_path.starts_with("/bot"))
    co_return Reply{error_response(api_error(404, texts::kNotFound))};
  const std::string_view rest = bot_path.substr(4);
  const auto slash = rest.find('/');
  if (rest.substr(0, slash) != options_.token) {
    co_return Reply{error_response(api_error(401, texts::kInvalidToken))};
  }
  std::string_view method = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // The test environment is a world of its own beside the production one: a bot lives in one,
  // and the other does not know its token.
  const bool test_environment = method.starts_with("test/");
  if (test_environment) method.remove_prefix(5);
  if (test_environment != options_.test_environment) {
    co_return Reply{error_response(api_error(401, texts::kInvalidToken))};
  }
  co_return co_await bot_api(method, query, request, std::move(via));
}

asio::awaitable<Server::Reply> Server::bot_api(std::string_view method, std::string_view query,
                                               const Request& request, std::string via) {
  const auto canonical = canonical_method(method);
  Params params;
  std::optional<ApiError> params_error;
  try {
    params = Params::parse(request[http::field::content_type], query, request.body());
  } catch (const ApiException& refused) {
    params_error = refused.error();
  }
  const auto index = world_.record_request(
      canonical ? std::string(*canonical) : std::string(method), params.values(), std::move(via));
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
      const std::chrono::milliseconds hold = held->second;
      ++held_calls_;
      on_change_();
      co_await pause(hold);
      --held_calls_;
    }
  }

  std::optional<ApiError> refusal;
  try {
    if (*canonical == "getUpdates") {
      Reply updates = co_await get_updates(params);
      co_return Outcome{std::move(updates), std::nullopt};
    }
    const auto webhook_generation = world_.webhook_generation();
    const CallResult answer = world_.call(*canonical, params);
    if (world_.webhook_generation() != webhook_generation) {
      // A new or removed webhook ends the deliveries to the old one; a long poll waiting
      // is woken to notice.
      webhook_.cancel_all();
      if (poller_ != nullptr) poller_->timer.cancel();
    }
    webhook_.pump();
    co_return Outcome{Reply{ok_response(boost::json::serialize(answer.result), answer.description)},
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
    poller_ = nullptr;
  }
  if (world_.has_pending_updates() || poll.timeout.count() == 0 || stopping_) {
    co_return hand_out_updates(poll.limit);
  }

  PollWaiter waiter{asio::steady_timer(io_)};
  poller_ = &waiter;
  const auto deadline = std::chrono::steady_clock::now() + poll.timeout;
  while (!waiter.superseded && !stopping_ && !world_.has_pending_updates() && !world_.webhook() &&
         std::chrono::steady_clock::now() < deadline) {
    waiter.timer.expires_at(deadline);
    boost::system::error_code wait_error;  // cancelled: something changed, look again
    co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
  }
  if (poller_ == &waiter) poller_ = nullptr;
  if (waiter.superseded) throw ApiException(409, std::string(texts::kPollConflict));
  co_return hand_out_updates(poll.limit);
}

Server::Reply Server::hand_out_updates(std::size_t limit) {
  const bool carries_updates = world_.has_pending_updates();
  Reply reply{ok_response(world_.hand_out_updates(limit))};
  if (carries_updates && corrupt_bodies_ > 0) {
    --corrupt_bodies_;
    make_unreadable(reply.response.body());
  }
  return reply;
}

}  // namespace emulator::detail
