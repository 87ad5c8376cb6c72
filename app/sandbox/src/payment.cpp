#include "payment.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace app::sandbox {

PaymentOutcome pay_invoice(emulator::Emulator& emulator, std::int64_t user_id,
                           std::int64_t message_id) {
  emulator::PaymentResult result;
  try {
    result = emulator.pay_invoice(user_id, message_id);
  } catch (const std::invalid_argument& refused) {
    return {.paid = false, .text = fmt::format("Cannot pay: {}.", refused.what())};
  }
  if (!result.answered) {
    return {.paid = false,
            .text = fmt::format("Pre-checkout: the bot did not answer in time; nothing was paid{}.",
                                result.error.empty() ? "" : " (" + result.error + ")")};
  }
  if (!result.ok) {
    return {.paid = false,
            .text = fmt::format("Pre-checkout: declined by the bot ({}); nothing was paid.",
                                result.error)};
  }
  return {.paid = true,
          .text = fmt::format("Pre-checkout: confirmed by the bot; the payment was sent (charge {}).",
                              result.telegram_payment_charge_id.value_or("?"))};
}

}  // namespace app::sandbox
