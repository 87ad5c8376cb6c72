#include "host/pipeline.hpp"

#include <utility>

#include <fmt/format.h>

#include "host/session.hpp"

namespace host {

namespace {
// A free coroutine, so that its frame owns everything it uses rather than the closure that
// created it.
boost::asio::awaitable<void> with_session(Database* database, const framework::types::Update& update,
                                          framework::HandlerContext& context,
                                          const std::function<boost::asio::awaitable<void>()>& next) {
  context.set(Session{.database = database, .update_id = update.update_id});
  co_await next();
}
boost::asio::awaitable<void> once_per_charge(Database& database, ChargesInHand& charges,
                                             const Logger& logger,
                                             const framework::types::Update& update,
                                             const std::function<boost::asio::awaitable<void>()>& next) {
  const auto* payment = update.message ? &update.message->successful_payment : nullptr;
  if (payment == nullptr || !payment->has_value() || (*payment)->telegram_payment_charge_id.empty()) {
    co_await next();
    co_return;
  }
  const std::string& charge_id = (*payment)->telegram_payment_charge_id;
  if (co_await database.charge_state(charge_id) == ChargeState::credited) {
    logger.warning(fmt::format("Update {}: the payment {} was credited before; delivered again, skipped",
                               update.update_id, charge_id));
    co_return;
  }
  const ChargesInHand::Hold in_hand = charges.hold(update.message->chat.id, charge_id);
  co_await next();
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
