#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/types.hpp"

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

}  // namespace host
