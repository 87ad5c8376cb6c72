#include "framework/errors.hpp"

#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "host/money.hpp"
#include "host/payment_notification.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/payment_records.hpp"

namespace host {

std::string payment_success_text(std::int64_t amount_minor) {
  // "500" for a whole amount, "99.50" otherwise.
  const std::string amount = amount_minor % 100 == 0 ? fmt::format("{}", amount_minor / 100)
                                                     : format_minor_units(amount_minor);
  return fmt::format("✅ Оплата прошла успешно! На ваш баланс зачислено {} ₽.", amount);
}

boost::asio::awaitable<void> PaymentNotifier::send(std::int64_t user_id,
                                                   std::int64_t amount_minor) const {
  framework::SendMessageParams notice{.chat_id = user_id,
                                      .text = payment_success_text(amount_minor)};
  co_await bot_->send_message(std::move(notice));
}

boost::asio::awaitable<void> PaymentNotifier::send_payment_success_notification(
    std::int64_t user_id, double amount) const {
  // Converted before anything is sent, so an amount that cannot be shown sends nothing.
  const std::int64_t amount_minor = to_minor_units(amount);
  co_await send(user_id, amount_minor);
  if (!database_ || !charges_) co_return;
  const std::optional<std::string> charge_id = charges_->find(user_id);
  if (!charge_id) co_return;
  std::optional<std::string> failure;
  try {
    co_await database_->mark_notice(*charge_id, NoticeState::sent, std::nullopt);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // The user has been told; failing the payment's update now would only tell them again.
  if (failure) {
    spdlog::warn("The notice of payment {} was sent but could not be marked so ({}); it may be "
                 "sent again at the next start",
                 *charge_id, *failure);
  }
}

boost::asio::awaitable<std::size_t> PaymentNotifier::send_pending() const {
  if (!database_) co_return 0;
  const std::vector<PaymentNotice> notices = co_await database_->pending_notices();
  std::size_t sent = 0;
  for (const auto& notice : notices) {
    std::optional<std::string> refused;
    std::optional<std::string> failed;
    try {
      co_await send(notice.tg_id, notice.amount_minor);
    } catch (const framework::TelegramError& error) {
      // 400 (chat not found) and 403 (blocked by the user) will not change by trying again.
      if (error.error_code() == 400 || error.error_code() == 403) {
        refused = error.what();
      } else {
        failed = error.what();
      }
    } catch (const std::exception& error) {
      failed = error.what();
    }
    if (failed) {
      spdlog::error("Could not send the notice of payment {} to user {}: {}; it stays pending",
                    notice.telegram_payment_charge_id, notice.tg_id, *failed);
      continue;
    }
    if (refused) {
      spdlog::error("Telegram refused the notice of payment {} to user {}: {}",
                    notice.telegram_payment_charge_id, notice.tg_id, *refused);
    } else {
      ++sent;
    }
    const NoticeState state = refused ? NoticeState::refused : NoticeState::sent;
    co_await database_->mark_notice(notice.telegram_payment_charge_id, state, refused);
  }
  if (!notices.empty()) {
    spdlog::info("Sent {} of {} payment notice(s) left from before", sent, notices.size());
  }
  co_return sent;
}

}  // namespace host
