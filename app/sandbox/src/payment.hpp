#pragma once

// Paying an invoice in the sandbox, the same way from the terminal and from the page.

#include <cstdint>
#include <string>

#include "emulator/emulator.hpp"

namespace app::sandbox {

struct PaymentOutcome {
  bool paid = false;
  std::string text;  // one sentence for the person: what Telegram and the bot did
};

// As Telegram does: the pre-checkout query, and the payment once the bot approves it.
PaymentOutcome pay_invoice(emulator::Emulator& emulator, std::int64_t user_id,
                           std::int64_t message_id);

}  // namespace app::sandbox
