#include "payment.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace app::sandbox {

std::string_view to_string(PaymentOutcome::Kind kind) {
  switch (kind) {
    case PaymentOutcome::Kind::paid: return "paid";
    case PaymentOutcome::Kind::declined: return "declined";
    case PaymentOutcome::Kind::unanswered: return "unanswered";
    case PaymentOutcome::Kind::refused: break;
  }
  return "refused";
}

PaymentOutcome pay_invoice(emulator::Emulator& emulator, std::int64_t user_id,
                           std::int64_t message_id) {
  using Kind = PaymentOutcome::Kind;
  // Said in the chat's own terms: the emulator's message ids are never shown to the person.
  const auto message = emulator.message(user_id, message_id);
  if (!message || message->deleted || !message->invoice) {
    return {.kind = Kind::refused, .text = "Cannot pay: that invoice is gone."};
  }
  if (message->paid)
    return {.kind = Kind::refused, .text = "Cannot pay: this invoice is paid already."};
  emulator::PaymentResult result;
  try {
    result = emulator.pay_invoice(user_id, message_id);
  } catch (const std::invalid_argument& refused) {  // gone or paid meanwhile
    return {.kind = Kind::refused, .text = fmt::format("Cannot pay: {}.", refused.what())};
  }
  if (!result.answered) {
    return {.kind = Kind::unanswered,
            .text = fmt::format("Pre-checkout: the bot did not answer in time; nothing was paid{}.",
                                result.error.empty() ? "" : " (" + result.error + ")")};
  }
  if (!result.ok) {
    return {.kind = Kind::declined,
            .text = fmt::format("Pre-checkout: declined by the bot ({}); nothing was paid.",
                                result.error)};
  }
  return {.kind = Kind::paid,
          .text =
              fmt::format("Pre-checkout: confirmed by the bot; the payment was sent (charge {}).",
                          result.telegram_payment_charge_id.value_or("?"))};
}

}  // namespace app::sandbox
