#include "framework/errors.hpp"

#include <optional>

#include <fmt/format.h>

#include "host/money.hpp"
#include "host/payment_notification.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/notice_outbox.hpp"
#include "host/payment_records.hpp"

namespace host {

std::string payment_success_text(std::int64_t amount_minor) {
  // "500" for a whole amount, "99.50" otherwise.
  const std::string amount = amount_minor % 100 == 0 ? fmt::format("{}", amount_minor / 100)
                                                     : format_minor_units(amount_minor);
  return fmt::format(
      "✅ Оплата прошла успешно! На ваш баланс зачислено {} ₽.",
      amount);
}

boost::asio::awaitable<void> PaymentNotifier::send_payment_success_notification(
    std::int64_t user_id, double amount) const {
  // Converted before anything is sent, so an amount that cannot be shown sends nothing.
  const std::int64_t amount_minor = to_minor_units(amount);
  const std::optional<std::string> charge_id =
      outbox_ && charges_ ? charges_->find(user_id) : std::nullopt;
  if (charge_id) {
    co_await outbox_->deliver(*charge_id);
    co_return;
  }
  framework::SendMessageParams notice{.chat_id = user_id,
                                      .text = payment_success_text(amount_minor)};
  co_await bot_->send_message(std::move(notice));
}

}  // namespace host
