#pragma once

// Paying an invoice in the sandbox, the same way from the terminal and from the page.

#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/emulator.hpp"

namespace app::sandbox {

struct PaymentOutcome {
  enum class Kind {
    paid,        // the bot confirmed the pre-checkout and the payment was sent
    declined,    // the bot answered the pre-checkout with an error
    unanswered,  // the bot did not answer the pre-checkout in time
    refused,     // nothing to pay: the invoice is gone or paid already
  };
  Kind kind = Kind::refused;
  std::string text;  // one sentence for the person: what Telegram and the bot did
};

// "paid", "declined", …: the kind as the page's script names it.
std::string_view to_string(PaymentOutcome::Kind kind);

// As Telegram does: the pre-checkout query, and the payment once the bot approves it. An
// invoice the chat no longer shows, or has paid, is refused without asking the bot.
PaymentOutcome pay_invoice(emulator::Emulator& emulator, std::int64_t user_id,
                           std::int64_t message_id);

}  // namespace app::sandbox
