// The end of a top-up: Telegram's pre-checkout query and the message with the successful payment.

#include <fmt/format.h>

#include "stars_pay/amounts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

boost::asio::awaitable<void> StarsPay::on_pre_checkout_query(
    const framework::PreCheckoutQuery& pre_checkout_query) {
  const framework::types::AnswerPreCheckoutParams confirm{.ok = true};
  co_await pre_checkout_query.answer(confirm);
}

boost::asio::awaitable<void> StarsPay::on_successful_payment(const framework::types::Message& message) {
  std::optional<std::string> conversion_error;
  try {
    const std::int64_t user_id = message.chat.id;
    if (!message.successful_payment) throw framework::Error("the message carries no payment");
    const double amount = parse_payload_amount(message.successful_payment->invoice_payload);
    names_.logger.debug(fmt::format("Payment succeeded for user_id: {}, amount: {}", user_id,
                                    format_double(amount)));
    co_await names_.add_payment(user_id, amount, "stars");
    co_await names_.update_balance(user_id, amount);
    co_await names_.send_payment_success_notification(user_id, amount);
  } catch (const framework::ValueError& error) {
    conversion_error = error.what();
  }
  if (conversion_error) {
    names_.logger.error("Ошибка конвертации user_id или amount: " + *conversion_error);
  }
}

}  // namespace stars_pay
