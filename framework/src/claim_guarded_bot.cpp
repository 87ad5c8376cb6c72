#include "framework/claim_guarded_bot.hpp"

#include <string>

#include "framework/errors.hpp"

namespace framework {

void ClaimGuardedBot::check(std::int64_t chat, const char* method) const {
  if (claims_.lapsed(chat)) {
    throw ClaimLost(std::string(method) + " not sent: this process lost the claim on chat " +
                    std::to_string(chat));
  }
}

boost::asio::awaitable<types::User> ClaimGuardedBot::get_me() { co_return co_await bot_.get_me(); }

boost::asio::awaitable<types::Message> ClaimGuardedBot::send_message(SendMessageParams params) {
  check(params.chat_id, "sendMessage");
  co_return co_await bot_.send_message(std::move(params));
}

boost::asio::awaitable<types::Message> ClaimGuardedBot::edit_message_text(
    EditMessageTextParams params) {
  check(params.chat_id, "editMessageText");
  co_return co_await bot_.edit_message_text(std::move(params));
}

boost::asio::awaitable<void> ClaimGuardedBot::delete_message(DeleteMessageParams params) {
  check(params.chat_id, "deleteMessage");
  co_await bot_.delete_message(std::move(params));
}

boost::asio::awaitable<types::Message> ClaimGuardedBot::send_invoice(SendInvoiceParams params) {
  check(params.chat_id, "sendInvoice");
  co_return co_await bot_.send_invoice(std::move(params));
}

// Of no chat: pre-checkout queries run wherever they arrive.
boost::asio::awaitable<void> ClaimGuardedBot::answer_pre_checkout_query(
    AnswerPreCheckoutQueryParams params) {
  co_await bot_.answer_pre_checkout_query(std::move(params));
}

boost::asio::awaitable<void> ClaimGuardedBot::answer_callback_query(
    AnswerCallbackQueryParams params) {
  co_await bot_.answer_callback_query(std::move(params));
}

}  // namespace framework
