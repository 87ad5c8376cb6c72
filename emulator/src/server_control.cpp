// The control API, through which a test acts as the users: texts, button presses, payments,
// and what the bot has said and asked.

#include "server.hpp"

#include <stdexcept>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "lowercase.hpp"
#include "responses.hpp"

namespace emulator::detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

boost::json::object payment_json(const PaymentResult& payment) {
  boost::json::object json{
      {"pre_checkout_query_id", payment.pre_checkout_query_id},
      {"answered", payment.answered},
      {"ok", payment.ok},
      {"answer_latency_ms", payment.answer_latency.count()},
      {"error", payment.error},
  };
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

}  // namespace

asio::awaitable<PaymentResult> Server::pay_invoice(std::int64_t user_id, std::int64_t message_id,
                                                   PaymentUpdate update) {
  PaymentResult result;
  result.pre_checkout_query_id = world_.user_starts_payment(user_id, message_id);
  on_change_();
  const std::string& query_id = result.pre_checkout_query_id;

  asio::steady_timer timer(io_, options_.pre_checkout_timeout);
  payment_waiters_[query_id] = &timer;
  for (;;) {
    const PreCheckout* query = world_.pre_checkout(query_id);
    if (query == nullptr || query->answer || stopping_) break;
    boost::system::error_code wait_error;  // cancelled: the bot answered
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_error));
    if (!wait_error) break;  // the time is up
  }
  payment_waiters_.erase(query_id);

  const PreCheckout* query = world_.pre_checkout(query_id);
  if (query == nullptr || !query->answer) {
    world_.expire_pre_checkout(query_id);
    result.error = "the bot did not answer the pre-checkout query in time";
    on_change_();
    co_return result;
  }
  result.answered = true;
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
  co_return Reply{error_response(api_error(400, *failure))};
}

}  // namespace emulator::detail
