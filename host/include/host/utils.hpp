#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/types.hpp"
#include "host/logger.hpp"

namespace host {

struct EditOrSendParams {
  framework::types::Message target_message;
  std::string text;
  std::optional<framework::types::InlineKeyboardMarkup> reply_markup;
};

// Shows `text` in the chat of the target message: edits the message when it is a text message
// that can still be edited, otherwise (an invoice, a deleted message, a message Telegram will not
// edit) sends the text as a new message into the same chat. "message is not modified" counts as
// shown. Throws when the text cannot reach the user.
boost::asio::awaitable<void> edit_or_send_message(EditOrSendParams params);

// Stops the spinner on the pressed button. A query Telegram no longer accepts (too old) only
// costs the spinner, so its refusal is logged and what the press does still happens.
boost::asio::awaitable<void> answer_pressed_button(const framework::types::CallbackQuery& query,
                                                   const Logger& logger);

}  // namespace host
