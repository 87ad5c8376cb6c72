#include "framework/types.hpp"

#include "framework/bot.hpp"
#include "framework/errors.hpp"

// Parameters are built in named variables before each co_await: GCC 12 destroys a braced
// aggregate temporary twice when it is an argument inside a co_await expression.

namespace framework::types {

namespace {
Bot& bound(Bot* bot) {
  if (bot == nullptr) throw Error("the object is not bound to a bot");
  return *bot;
}
}  // namespace

boost::asio::awaitable<void> Message::delete_() const {
  const DeleteMessageParams request{.chat_id = chat.id, .message_id = message_id};
  co_await bound(bot).delete_message(request);
}

boost::asio::awaitable<Message> Message::answer(std::string text, AnswerParams params) const {
  SendMessageParams request{
      .chat_id = chat.id, .text = std::move(text), .reply_markup = std::move(params.reply_markup)};
  co_return co_await bound(bot).send_message(std::move(request));
}

boost::asio::awaitable<Message> Message::answer_invoice(AnswerInvoiceParams params) const {
  SendInvoiceParams request{.chat_id = chat.id,
                            .title = std::move(params.title),
                            .description = std::move(params.description),
                            .payload = std::move(params.payload),
                            .provider_token = std::move(params.provider_token),
                            .currency = std::move(params.currency),
                            .prices = std::move(params.prices),
                            .reply_markup = std::move(params.reply_markup)};
  co_return co_await bound(bot).send_invoice(std::move(request));
}

boost::asio::awaitable<Message> Message::edit_text(std::string text, EditTextParams params) const {
  EditMessageTextParams request{.chat_id = chat.id,
                                .message_id = message_id,
                                .text = std::move(text),
                                .reply_markup = std::move(params.reply_markup)};
  co_return co_await bound(bot).edit_message_text(std::move(request));
}

boost::asio::awaitable<void> PreCheckoutQuery::answer(AnswerPreCheckoutParams params) const {
  AnswerPreCheckoutQueryParams request{.pre_checkout_query_id = id,
                                       .ok = params.ok,
                                       .error_message = std::move(params.error_message)};
  co_await bound(bot).answer_pre_checkout_query(std::move(request));
}

void Update::bind(Bot& target) {
  if (message) message->bot = &target;
  if (callback_query) {
    callback_query->bot = &target;
    if (callback_query->message) callback_query->message->bot = &target;
  }
  if (pre_checkout_query) pre_checkout_query->bot = &target;
}

std::optional<std::int64_t> Update::chat_id() const {
  if (message) return message->chat.id;
  if (callback_query)
    return callback_query->message ? callback_query->message->chat.id
                                   : callback_query->from_user.id;
  return std::nullopt;
}

}  // namespace framework::types
