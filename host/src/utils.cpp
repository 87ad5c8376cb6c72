#include "host/utils.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/bot.hpp"
#include "framework/errors.hpp"

namespace host {

namespace {

bool mentions(const framework::TelegramError& error, std::string_view fragment) {
  return std::string_view(error.what()).find(fragment) != std::string_view::npos;
}

// Telegram's refusals after which the text can still reach the user as a new message.
constexpr std::array kUneditableMessage = {
    std::string_view("message to edit not found"),
    std::string_view("message can't be edited"),
    std::string_view("there is no text in the message to edit"),
};

bool is_uneditable(const framework::TelegramError& error) {
  for (std::string_view fragment : kUneditableMessage) {
    if (mentions(error, fragment)) return true;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<void> edit_or_send_message(EditOrSendParams params) {
  const framework::types::Message& target = params.target_message;
  // An invoice (or any message without text) cannot take a text; a new message is the only way.
  if (target.text) {
    try {
      framework::types::EditTextParams keyboard{.reply_markup = params.reply_markup};
      co_await target.edit_text(params.text, std::move(keyboard));
      co_return;
    } catch (const framework::TelegramError& error) {
      // The message already shows this text and keyboard.
      if (mentions(error, "message is not modified")) co_return;
      if (!is_uneditable(error)) throw;
    }
  }
  framework::types::AnswerParams keyboard{.reply_markup = std::move(params.reply_markup)};
  co_await target.answer(std::move(params.text), std::move(keyboard));
}

boost::asio::awaitable<void> answer_pressed_button(const framework::types::CallbackQuery& query,
                                                   const Logger& logger) {
  framework::AnswerCallbackQueryParams params{.callback_query_id = query.id};
  std::optional<std::string> failure;
  try {
    co_await query.bot->answer_callback_query(std::move(params));
  } catch (const framework::Error& error) {
    failure = error.what();
  }
  if (failure) logger.warning(fmt::format("answerCallbackQuery {} failed: {}", query.id, *failure));
}

}  // namespace host
