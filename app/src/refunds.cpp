// The running bot's side of refunds: Telegram's refunded_payment message.

#include "app/refunds.hpp"

#include <utility>

#include <fmt/format.h>

#include "framework/bot.hpp"
#include "framework/types.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace {

using framework::types::Message;

struct RefundDesk {
  std::shared_ptr<host::Database> database;
  host::Logger logger;
  std::shared_ptr<host::PaymentEvents> payment_events;
};

boost::asio::awaitable<void> on_refunded_payment(std::shared_ptr<RefundDesk> desk,
                                                 const Message& message) {
  const framework::types::RefundedPayment& refund = *message.refunded_payment;
  const std::optional<std::int64_t> stars =
      refund.currency == "XTR" ? std::optional(refund.total_amount) : std::nullopt;
  // Telegram has given the Stars back whatever the balance says: the ledger follows.
  host::RefundRequest request{.telegram_payment_charge_id = refund.telegram_payment_charge_id,
                              .allow_negative = true,
                              .unknown_charge_user = message.sender_id(),
                              .stars_paid = stars};
  const host::RefundOutcome outcome = co_await desk->database->apply_refund(std::move(request));
  const std::string& charge_id = refund.telegram_payment_charge_id;
  if (outcome.state == host::RefundOutcome::State::already_refunded) {
    desk->logger.info(fmt::format("The refund of payment {} is in the ledger already (since {})",
                                  charge_id, outcome.refunded_at.value_or("?")));
    co_return;
  }
  if (outcome.state == host::RefundOutcome::State::applied && desk->payment_events) {
    desk->payment_events->refunded(outcome.amount_minor, stars.value_or(0));
  }
  if (outcome.amount_minor == 0) {
    desk->logger.warning(fmt::format("Payment {} of user {} was refunded by Telegram; it had not "
                                     "been credited, so the balance stays as it is",
                                     charge_id, outcome.tg_id));
  } else {
    desk->logger.info(fmt::format("Payment {} of user {} was refunded: {} taken from the balance, "
                                  "now {}",
                                  charge_id, outcome.tg_id,
                                  host::format_minor_units(outcome.amount_minor),
                                  host::format_minor_units(outcome.balance_minor)));
  }
  if (outcome.balance_minor < 0) {
    desk->logger.warning(fmt::format("The balance of user {} is negative after the refund of {}",
                                     outcome.tg_id, charge_id));
  }
  // The Stars went back whether or not they had been credited: the payer hears of it either way.
  framework::SendMessageParams notice{
      .chat_id = outcome.tg_id,
      .text = refund_notice_text(stars, outcome.amount_minor, outcome.balance_minor)};
  co_await message.bot->send_message(std::move(notice));
}

}  // namespace

std::string refund_notice_text(std::optional<std::int64_t> stars, std::int64_t amount_minor,
                               std::int64_t balance_minor) {
  const std::string returned =
      stars
          ? fmt::format(
                "↩️ Платёж возвращён: {} ⭐ вернулись на ваш счёт в Telegram.",
                *stars)
          : std::string("↩️ Платёж возвращён.");
  return fmt::format(
      "{}\nС баланса списано {} ₽, текущий баланс: {} ₽.", returned,
      host::format_minor_units(amount_minor), host::format_minor_units(balance_minor));
}

void register_refunds(framework::Router& router, std::shared_ptr<host::Database> database,
                      host::Logger logger, std::shared_ptr<host::PaymentEvents> payment_events) {
  auto desk = std::make_shared<RefundDesk>(
      RefundDesk{std::move(database), std::move(logger), std::move(payment_events)});
  router.message.register_(
      [desk](const Message& message) { return on_refunded_payment(desk, message); },
      [](const Message& message, const framework::HandlerContext&) {
        return message.refunded_payment.has_value();
      });
}

}  // namespace app
