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

boost::asio::awaitable<void> StarsPay::on_successful_payment(
    const framework::types::Message& message) {
  std::optional<std::string> conversion_error;
  try {
    // The payer, who is also the chat in a private chat; an invoice forwarded to a group is
    // paid there by whichever member pays, and the Stars are theirs.
    const std::int64_t user_id = message.sender_id();
    if (!message.successful_payment) throw framework::Error("the message carries no payment");
    const double amount = creditable_amount(message.successful_payment->invoice_payload,
                                            message.successful_payment->currency);
    names_.logger.debug(fmt::format("Payment succeeded for user_id: {}, amount: {}", user_id,
                                    format_double(amount)));
    co_await names_.add_payment(user_id, amount, "stars");
    co_await names_.update_balance(user_id, amount);
    co_await names_.send_payment_success_notification(user_id, amount);
  } catch (const framework::ValueError& error) {
    conversion_error = error.what();
  }
  if (conversion_error) {
    // The payment is not credited; the charge id lets the operator find it (and refund it).
    names_.logger.error(fmt::format("Ошибка конвертации user_id или amount: {} (charge id {})",
                                    *conversion_error,
                                    message.successful_payment->telegram_payment_charge_id));
  }
}

}  // namespace stars_pay
