#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "framework/bot.hpp"

namespace host {

class ChargesInHand;
class Database;

// Tells users that their payment went through (handlers.payments.utils).
class PaymentNotifier {
public:
  // With a database, send_pending() sends the notices a crash or a failed send left behind, and
  // with the charges in hand too, the notice of the payment in hand in the user's chat (written
  // with its credit) is marked sent once Telegram has accepted it.
  explicit PaymentNotifier(framework::Bot& bot, std::shared_ptr<Database> database = nullptr,
                           std::shared_ptr<ChargesInHand> charges = nullptr)
      : bot_(&bot), database_(std::move(database)), charges_(std::move(charges)) {}

  // Sends "✅ Оплата прошла успешно! На ваш баланс зачислено {amount} ₽." into the user's chat.
  boost::asio::awaitable<void> send_payment_success_notification(std::int64_t user_id,
                                                                 double amount) const;

  // Sends every pending notice; one Telegram refuses (the user blocked the bot, say) is marked
  // refused and not tried again, one that fails otherwise stays pending. Gives how many were
  // sent.
  boost::asio::awaitable<std::size_t> send_pending() const;

private:
  boost::asio::awaitable<void> send(std::int64_t user_id, std::int64_t amount_minor) const;

  framework::Bot* bot_;
  std::shared_ptr<Database> database_;
  std::shared_ptr<ChargesInHand> charges_;
};

// The notice's text for an amount in hundredths.
std::string payment_success_text(std::int64_t amount_minor);

}  // namespace host
