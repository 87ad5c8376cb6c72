// The back buttons of the custom-amount prompt and of an invoice: both lead to the menu again.

#include "event_parts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

boost::asio::awaitable<void> StarsPay::back_to_pay_stars_after_invoice(
    const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
    host::Session session) {
  std::optional<std::string> delete_error;
  try {
    co_await detail::message_of(callback_query).delete_();
  } catch (const std::exception& error) {
    delete_error = error.what();
  }
  if (delete_error) {
    names_.logger.warning("Не удалось удалить сообщение с инвойсом: " + *delete_error);
  }
  co_await process_callback_pay_stars(callback_query, state, session);
}

boost::asio::awaitable<void> StarsPay::back_to_pay_stars(
    const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
    host::Session session) {
  co_await process_callback_pay_stars(callback_query, state, session);
}

}  // namespace stars_pay
