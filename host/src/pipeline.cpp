#include "host/database.hpp"

#include <utility>

#include <fmt/format.h>

#include "host/payment_records.hpp"
#include "host/pipeline.hpp"
#include "host/session.hpp"

namespace host {

namespace {

constexpr const char* kStarsCurrency = "XTR";

const char* describe(ChargeState state) {
  switch (state) {
    case ChargeState::credited: return "credited";
    case ChargeState::refused: return "refused";
    case ChargeState::refunded: return "refunded";
    case ChargeState::recorded: return "recorded";
    case ChargeState::unknown: break;
  }
  return "unknown";
}

std::string refusal_reason(const framework::types::SuccessfulPayment& payment) {
  return fmt::format("payload \"{}\", {} {}", payment.invoice_payload, payment.total_amount,
                     payment.currency);
}

// A free coroutine, so that its frame owns everything it uses rather than the closure that
// created it.
boost::asio::awaitable<void> with_session(
    Database* database, const framework::types::Update& update, framework::HandlerContext& context,
    const std::function<boost::asio::awaitable<void>()>& next) {
  context.set(Session{.database = database, .update_id = update.update_id});
  co_await next();
}
boost::asio::awaitable<void> once_per_charge(
    Database& database, ChargesInHand& charges, const Logger& logger,
    const framework::types::Update& update,
    const std::function<boost::asio::awaitable<void>()>& next) {
  const auto* payment = update.message ? &update.message->successful_payment : nullptr;
  if (payment == nullptr || !payment->has_value() ||
      (*payment)->telegram_payment_charge_id.empty()) {
    co_await next();
    co_return;
  }
  const std::string& charge_id = (*payment)->telegram_payment_charge_id;
  const ChargeState before = co_await database.charge_state(charge_id);
  if (before == ChargeState::credited || before == ChargeState::refused ||
      before == ChargeState::refunded) {
    logger.warning(fmt::format("Update {}: the payment {} was {} before; delivered again, skipped",
                               update.update_id, charge_id, describe(before)));
    co_return;
  }
  const std::int64_t user_id = update.message->sender_id();  // the payer, whatever the chat
  const std::optional<std::int64_t> stars_paid = (*payment)->currency == kStarsCurrency
                                                     ? std::optional((*payment)->total_amount)
                                                     : std::nullopt;
  const std::int64_t chat_id = update.message->chat.id;
  const std::optional<std::int64_t> paid_in_chat =
      chat_id != user_id ? std::optional(chat_id) : std::nullopt;
  {
    const ChargesInHand::Hold in_hand = charges.hold(user_id, charge_id, stars_paid, paid_in_chat);
    co_await next();
  }
  const ChargeState after = co_await database.charge_state(charge_id);
  if (after == ChargeState::credited) co_return;
  if (after == ChargeState::refunded) {
    // Refunded while it was handled (`stars-bot refund` between its record and its credit): the
    // credit did nothing, and the refund has told the user.
    logger.warning(fmt::format("Update {}: the payment {} of user {} was refunded before it was "
                               "credited; not credited",
                               update.update_id, charge_id, user_id));
    co_return;
  }
  // The handlers ended without crediting it (a payload or currency the bot's invoices never
  // carry): it stays in the ledger, refused, for the operator to see, and is never credited.
  RefusedPayment refused{.tg_id = user_id,
                         .telegram_payment_charge_id = charge_id,
                         .stars_paid = stars_paid,
                         .reason = refusal_reason(**payment)};
  logger.error(fmt::format("Update {}: the payment {} of user {} was not credited ({}); recorded "
                           "as refused",
                           update.update_id, charge_id, user_id, refused.reason));
  co_await database.refuse_payment(std::move(refused));
}
}  // namespace

framework::UpdateMiddleware payment_once_middleware(std::shared_ptr<Database> database,
                                                    std::shared_ptr<ChargesInHand> charges,
                                                    Logger logger) {
  return [database = std::move(database), charges = std::move(charges), logger = std::move(logger)](
             const framework::types::Update& update, framework::HandlerContext& /*context*/,
             const std::function<boost::asio::awaitable<void>()>& next) {
    return once_per_charge(*database, *charges, logger, update, next);
  };
}

framework::UpdateMiddleware session_middleware(std::shared_ptr<Database> database) {
  // The closure keeps the database alive for as long as the dispatcher holds the step.
  return [database = std::move(database)](
             const framework::types::Update& update, framework::HandlerContext& context,
             const std::function<boost::asio::awaitable<void>()>& next) {
    return with_session(database.get(), update, context, next);
  };
}

}  // namespace host
