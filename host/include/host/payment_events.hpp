#pragma once

// What the host tells whoever watches its payments (the bot's metrics, say). Called on the event
// loop, once the database has committed the change: it must be quick and must not throw.

#include <cstdint>

namespace host {

class PaymentEvents {
public:
  virtual ~PaymentEvents() = default;
  // A payment was credited to a balance: `amount_minor` in hundredths of the balance's currency
  // (₽), `stars` as Telegram charged them (0 when not known).
  virtual void credited(std::int64_t amount_minor, std::int64_t stars) = 0;
  // A payment was refunded: the same amounts taken back.
  virtual void refunded(std::int64_t amount_minor, std::int64_t stars) = 0;
};

}  // namespace host
