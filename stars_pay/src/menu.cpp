// The top-up menu: the Stars purchase link, the preset amounts two to a row, the custom-amount
// button and the way back to the host's payment screen.

#include <variant>

#include "event_parts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

namespace {

std::string callback_data_text(const std::variant<std::string, std::int64_t>& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  return std::to_string(std::get<std::int64_t>(data));
}

framework::InlineKeyboardButton preset_button(const host::PaymentOption& option) {
  return {.text = option.text,
          .callback_data = "stars_" + callback_data_text(option.callback_data)};
}

}  // namespace

boost::asio::awaitable<void> StarsPay::process_callback_pay_stars(
    const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
    host::Session session) {
  const std::int64_t tg_id = detail::message_of(callback_query).chat.id;

  framework::InlineKeyboardBuilder builder;
  builder.row({.text = names_.STARS_BOT, .url = names_.STARS_BOT_URL});
  const auto& options = names_.PAYMENT_OPTIONS;
  for (std::size_t i = 0; i < options.size(); i += 2) {
    if (i + 1 < options.size()) {
      builder.row(preset_button(options[i]), preset_button(options[i + 1]));
    } else {
      builder.row(preset_button(options[i]));
    }
  }
  builder.row({.text = names_.CUSTOM_AMOUNT, .callback_data = "enter_custom_amount_stars"});
  builder.row({.text = names_.BACK, .callback_data = "pay"});

  // A user who has keys is stored already; only a user without any is looked up.
  const auto key_count = co_await names_.get_key_count(tg_id);
  if (key_count == 0) {
    const bool exists = co_await names_.check_user_exists(tg_id);
    if (!exists) {
      const auto& user = callback_query.from_user;
      host::AddUserParams new_user{.tg_id = user.id,
                                   .username = user.username,
                                   .first_name = user.first_name,
                                   .last_name = user.last_name,
                                   .language_code = user.language_code,
                                   .is_bot = user.is_bot,
                                   .session = session};
      co_await names_.add_user(std::move(new_user));
    }
  }

  std::optional<std::string> display_error;
  try {
    host::EditOrSendParams menu{.target_message = detail::message_of(callback_query),
                                .text = names_.AMOUNT_TEXT,
                                .reply_markup = builder.as_markup()};
    co_await names_.edit_or_send_message(std::move(menu));
  } catch (const std::exception& error) {
    display_error = error.what();
  }
  if (display_error) {
    names_.logger.warning(
        "Не удалось отредактировать сообщение, пробуем удалить и отправить новое: " +
        *display_error);
    try {
      co_await detail::message_of(callback_query).delete_();
    } catch (const std::exception&) {
      // The old message may be gone already; the new menu below is what matters.
    }
    framework::types::AnswerParams with_keyboard{.reply_markup = builder.as_markup()};
    co_await detail::message_of(callback_query)
        .answer(names_.AMOUNT_TEXT, std::move(with_keyboard));
  }

  co_await state.set_state(ReplenishBalanceState::choosing_amount_stars);
}

}  // namespace stars_pay
