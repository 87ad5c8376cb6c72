#pragma once

// Refunds of Telegram Stars payments. The ledger's side of a refund is one transaction keyed by
// the payment's charge id (host::Database::apply_refund): the payment is marked refunded once
// and what was credited for it taken back from the balance. Two paths lead there: the operator's
// `stars-bot refund CHARGE_ID`, which asks Telegram first, and Telegram's refunded_payment
// message (a refund made elsewhere, or the echo of the operator's), handled by the running bot.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "app/settings.hpp"
#include "framework/router.hpp"
#include "host/logger.hpp"
#include "host/payment_events.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

// What the user is told once a refund has taken `amount_minor` from their balance
// (without the Stars when they are not known):
// "↩️ Платёж возвращён: 250 ⭐ вернулись на ваш счёт в Telegram.\n
// С баланса списано 500.00 ₽, текущий баланс: 0.00 ₽."
std::string refund_notice_text(std::optional<std::int64_t> stars, std::int64_t amount_minor,
                               std::int64_t balance_minor);

// Registers the handler of the refunded_payment message on the host's router, before the
// modules' routers: it applies the refund to the ledger (delivered twice, applied once; a charge
// the ledger lacks is recorded refunded and never credited) and tells the user when it took
// something from their balance.
// `payment_events`, when given, hears of each refund it applied.
void register_refunds(framework::Router& router, std::shared_ptr<host::Database> database,
                      host::Logger logger,
                      std::shared_ptr<host::PaymentEvents> payment_events = nullptr);

struct RefundOptions {
  std::string charge_id;
  // Refund even when the balance is below what the refund takes back; it goes negative.
  bool allow_negative = false;
};

// `refund CHARGE_ID [--allow-negative]`: refundStarPayment for the payment the ledger holds
// under the charge id, then the ledger's side and the user's notice. Refused before Telegram is
// asked (kExitFailure, the reason on `err`) for a charge the ledger lacks, one refunded already,
// and one that would take the balance below zero without --allow-negative. When Telegram
// answers CHARGE_ALREADY_REFUNDED it reads the bot's transactions and says what is true,
// applying the ledger's side when Telegram did refund it.
int refund_payment(const Settings& settings, const RefundOptions& options, std::ostream& out,
                   std::ostream& err);

}  // namespace app
