// A preset amount pressed in the menu: the menu message is replaced by the invoice.

#include "conversation_data.hpp"
#include "event_parts.hpp"
#include "stars_pay/amounts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

namespace {
constexpr std::string_view kInvalidChoice = "Неверные данные для выбора суммы.";
constexpr std::string_view kInvalidAmount = "Некорректная сумма.";
constexpr std::string_view kInvoiceFailed = "Произошла ошибка при создании платежа.";
}  // namespace

// Shows a fixed text in place of the pressed button's message, with no keyboard.
boost::asio::awaitable<void> StarsPay::show_without_keyboard(
    const framework::types::CallbackQuery& callback_query, std::string_view text) const {
  host::EditOrSendParams screen{.target_message = detail::message_of(callback_query),
                                .text = std::string(text),
                                .reply_markup = std::nullopt};
  co_await names_.edit_or_send_message(std::move(screen));
}

// Data is read from the first "|": "x|500" gives 500, while "x|5|6" leaves "5|6", which is no
// number and is refused. Both refusals return before the state is touched.
boost::asio::awaitable<void> StarsPay::process_amount_selection(
    const framework::types::CallbackQuery& callback_query, framework::FSMContext& state) {
  const std::string& data = detail::data_of(callback_query);
  const auto bar = data.find('|');
  if (bar == std::string::npos) {
    co_await show_without_keyboard(callback_query, kInvalidChoice);
    co_return;
  }
  const auto amount = parse_amount_text(std::string_view(data).substr(bar + 1));
  if (!amount) {
    co_await show_without_keyboard(callback_query, kInvalidAmount);
    co_return;
  }

  // The amount and the state are stored before the invoice goes out, so they are in place when the
  // user reacts to it.
  co_await state.update_data(detail::amount_entry(*amount));
  co_await state.set_state(ReplenishBalanceState::waiting_for_payment_confirmation_stars);

  // The error text is carried out of the handler because co_await is not allowed inside a catch
  // block.
  std::optional<std::string> failure;
  try {
    const auto& menu_message = detail::message_of(callback_query);
    co_await menu_message.delete_();
    co_await menu_message.answer_invoice(build_invoice(*amount, names_.PAY));
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure) {
    names_.logger.error("Ошибка при создании платежа: " + *failure);
    // The menu message may already be deleted here, leaving nothing to edit; edit_or_send_message
    // then sends the text as a new message.
    co_await show_without_keyboard(callback_query, kInvoiceFailed);
  }
}

}  // namespace stars_pay
