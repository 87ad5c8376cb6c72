// An amount typed by the user: the prompt, the checks of the typed text, and its invoice.

#include <fmt/format.h>

#include "conversation_data.hpp"
#include "event_parts.hpp"
#include "stars_pay/amounts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

namespace {
constexpr std::string_view kInvalidAmount =
    "Некорректная сумма. Пожалуйста, введите сумму еще раз:";
constexpr std::string_view kAmountTooSmall = "Сумма должна быть больше ";
constexpr std::string_view kEnterAgain = ". Пожалуйста, введите сумму еще раз:";
constexpr std::string_view kPayButton = "Пополнить";
constexpr std::string_view kInvoiceFailed = "Произошла ошибка при создании платежа.";
}  // namespace

void StarsPay::log_too_large(std::string_view typed, std::string_view why) const {
  // A warning, not an error: the user's amount is the cause, and nothing needs mending.
  names_.logger.warning(fmt::format(
      "The typed amount {} was refused, no invoice can carry it: {}; the user was asked for "
      "another amount",
      typed, why));
}

boost::asio::awaitable<void> StarsPay::process_enter_custom_amount(
    const framework::types::CallbackQuery& callback_query, framework::FSMContext& state) {
  framework::InlineKeyboardBuilder builder;
  builder.row({.text = names_.BACK, .callback_data = "back_to_pay_stars"});
  host::EditOrSendParams prompt{.target_message = detail::message_of(callback_query),
                                .text = names_.ENTER_SUM,
                                .reply_markup = builder.as_markup()};
  co_await names_.edit_or_send_message(std::move(prompt));
  co_await state.set_state(ReplenishBalanceState::entering_custom_amount_stars);
}

boost::asio::awaitable<void> StarsPay::process_custom_amount_input(
    const framework::types::Message& message, framework::FSMContext& state) {
  // A message without text (a photo, a sticker) is answered like a text that is not an amount.
  const auto amount = message.text ? parse_digit_text(*message.text) : std::nullopt;
  if (!amount) {
    if (message.text && is_digit_run(*message.text)) {
      log_too_large(*message.text, "it is past the largest whole number the bot reads");
    }
    co_await message.answer(std::string(kInvalidAmount));
    co_return;
  }
  // An amount no invoice can carry is refused like one too long to be read, before anything
  // changes: the user types another, as after any refused text.
  std::optional<std::int64_t> price;
  try {
    price = stars_price(*amount, names_.RUB_TO_XTR);
  } catch (const PriceOutOfRange&) {
    log_too_large(*message.text, "its price in Stars is past the largest whole number");
  }
  if (!price) {
    co_await message.answer(std::string(kInvalidAmount));
    co_return;
  }
  if (*price <= 0) {
    co_await message.answer(std::string(kAmountTooSmall) + format_rate(names_.RUB_TO_XTR) +
                            std::string(kEnterAgain));
    co_return;
  }
  if (const auto obstacle = invoice_obstacle(*amount, *price, names_.DEFAULT_PAYMENT_MESSAGE)) {
    log_too_large(*message.text, *obstacle);
    co_await message.answer(std::string(kInvalidAmount));
    co_return;
  }

  co_await state.update_data(detail::amount_entry(*amount));
  co_await state.set_state(ReplenishBalanceState::waiting_for_payment_confirmation_stars);

  std::optional<std::string> failure;
  try {
    co_await message.delete_();
    co_await message.answer_invoice(build_invoice(*amount, std::string(kPayButton)));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    names_.logger.error("Ошибка при создании платежа: " + *failure);
    co_await message.answer(std::string(kInvoiceFailed));
  }
}

}  // namespace stars_pay
