#include "host/payment_notification.hpp"

#include <fmt/format.h>

#include "host/database.hpp"

namespace host {

namespace {
// "500" for a whole amount, "99.50" otherwise.
std::string format_amount(double amount) {
  const std::int64_t minor = to_minor_units(amount);
  if (minor % 100 == 0) return fmt::format("{}", minor / 100);
  return format_minor_units(minor);
}
}  // namespace

boost::asio::awaitable<void> PaymentNotifier::send_payment_success_notification(
    std::int64_t user_id, double amount) const {
  // The text is built before anything is sent, so an amount that cannot be shown sends nothing.
  std::string text = fmt::format("✅ Оплата прошла успешно! На ваш баланс зачислено {} ₽.",
                                 format_amount(amount));
  framework::SendMessageParams notice{.chat_id = user_id, .text = std::move(text)};
  co_await bot_->send_message(std::move(notice));
}

}  // namespace host
