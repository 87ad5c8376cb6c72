#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/bot.hpp"

namespace host {

// Tells users that their payment went through (handlers.payments.utils).
class PaymentNotifier {
public:
  explicit PaymentNotifier(framework::Bot& bot) : bot_(&bot) {}

  // Sends "✅ Оплата прошла успешно! На ваш баланс зачислено {amount} ₽." into the user's chat.
  boost::asio::awaitable<void> send_payment_success_notification(std::int64_t user_id,
                                                                 double amount) const;

private:
  framework::Bot* bot_;
};

}  // namespace host
