#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/bot.hpp"

namespace host {

class ChargesInHand;
class NoticeOutbox;

// Tells users that their payment went through (handlers.payments.utils).
class PaymentNotifier {
public:
  // With an outbox and the charges in hand, the notice of the payment in hand in the user's chat
  // is the one its credit wrote into the outbox, sent from there: none when the credit did
  // nothing (the payment was credited before, by this process or another, or refunded). Without
  // them (or for a credit outside a payment message) the notice is sent as it is asked for.
  explicit PaymentNotifier(framework::Bot& bot, std::shared_ptr<NoticeOutbox> outbox = nullptr,
                           std::shared_ptr<ChargesInHand> charges = nullptr)
      : bot_(&bot), outbox_(std::move(outbox)), charges_(std::move(charges)) {}

  // Sends into the user's chat:
  // "✅ Оплата прошла успешно! На ваш баланс зачислено {amount} ₽."
  boost::asio::awaitable<void> send_payment_success_notification(std::int64_t user_id,
                                                                 double amount) const;

private:
  framework::Bot* bot_;
  std::shared_ptr<NoticeOutbox> outbox_;
  std::shared_ptr<ChargesInHand> charges_;
};

// The notice's text for an amount in hundredths.
std::string payment_success_text(std::int64_t amount_minor);

}  // namespace host
