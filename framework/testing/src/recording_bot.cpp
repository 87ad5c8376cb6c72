#include "framework/testing/recording_bot.hpp"

#include "framework/errors.hpp"

namespace framework::testing {

void RecordingBot::fail(std::string method, std::string description, int times, int error_code) {
  failures_[std::move(method)] = {std::move(description), error_code, times};
}

void RecordingBot::fail_always(std::string method, std::string description, int error_code) {
  failures_[std::move(method)] = {std::move(description), error_code, -1};
}

std::vector<std::string> RecordingBot::methods() const {
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const auto& call : calls_) names.push_back(call.method);
  return names;
}

void RecordingBot::record(std::string method, CallParams params) {
  calls_.push_back({method, std::move(params)});
  if (observer_) observer_(calls_.back());
  auto failure = failures_.find(method);
  if (failure == failures_.end() || failure->second.remaining == 0) return;
  if (failure->second.remaining > 0) --failure->second.remaining;
  throw TelegramError(failure->second.error_code, failure->second.description);
}

types::Message RecordingBot::new_message(std::int64_t chat_id) {
  types::Message message;
  message.message_id = next_message_id_++;
  message.chat.id = chat_id;
  message.from_user = types::User{.id = id_, .is_bot = true, .first_name = "Bot"};
  message.bot = this;
  return message;
}

boost::asio::awaitable<types::User> RecordingBot::get_me() {
  record("getMe", GetMeParams{});
  co_return types::User{.id = id_, .is_bot = true, .first_name = "Bot", .username = kUsername};
}

boost::asio::awaitable<types::Message> RecordingBot::send_message(SendMessageParams params) {
  record("sendMessage", params);
  auto message = new_message(params.chat_id);
  message.text = std::move(params.text);
  message.reply_markup = std::move(params.reply_markup);
  co_return message;
}

boost::asio::awaitable<types::Message> RecordingBot::edit_message_text(
    EditMessageTextParams params) {
  record("editMessageText", params);
  auto message = new_message(params.chat_id);
  message.message_id = params.message_id;
  message.text = std::move(params.text);
  message.reply_markup = std::move(params.reply_markup);
  co_return message;
}

boost::asio::awaitable<void> RecordingBot::delete_message(DeleteMessageParams params) {
  record("deleteMessage", params);
  co_return;
}

boost::asio::awaitable<types::Message> RecordingBot::send_invoice(SendInvoiceParams params) {
  record("sendInvoice", params);
  auto message = new_message(params.chat_id);
  std::int64_t total = 0;
  for (const auto& price : params.prices) total += price.amount;
  message.invoice = types::Invoice{.title = params.title,
                                   .description = params.description,
                                   .start_parameter = "",
                                   .currency = params.currency,
                                   .total_amount = total};
  message.reply_markup = std::move(params.reply_markup);
  co_return message;
}

boost::asio::awaitable<void> RecordingBot::answer_pre_checkout_query(
    AnswerPreCheckoutQueryParams params) {
  record("answerPreCheckoutQuery", std::move(params));
  co_return;
}

boost::asio::awaitable<void> RecordingBot::answer_callback_query(AnswerCallbackQueryParams params) {
  record("answerCallbackQuery", std::move(params));
  co_return;
}

}  // namespace framework::testing
