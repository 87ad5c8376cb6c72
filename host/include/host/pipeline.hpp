#pragma once

#include <memory>

#include "framework/dispatcher.hpp"
#include "host/charges_in_hand.hpp"
#include "host/logger.hpp"

namespace host {

class Database;

// The pipeline step that supplies each update's handlers with its `session` (host::Session).
framework::UpdateMiddleware session_middleware(std::shared_ptr<Database> database);

// The pipeline step that lets each payment count once. Telegram sends an update again when the
// bot stopped before confirming it; a payment message whose charge was credited, refused or
// refunded already is then skipped; otherwise its charge id (and the Stars paid, for currency
// XTR) is held in `charges` while the message's handlers run, so that the payment is recorded and
// credited under it: one that was recorded but not credited is then credited without a second
// record. A payment the handlers end without crediting (they refused its payload or currency) is
// logged at error level and recorded as refused (Database::refuse_payment).
framework::UpdateMiddleware payment_once_middleware(std::shared_ptr<Database> database,
                                                    std::shared_ptr<ChargesInHand> charges,
                                                    Logger logger);

}  // namespace host
