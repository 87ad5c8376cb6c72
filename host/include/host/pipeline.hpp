#pragma once

#include <memory>

#include "framework/dispatcher.hpp"
#include "host/database.hpp"
#include "host/logger.hpp"

namespace host {

// The pipeline step that supplies each update's handlers with its `session` (host::Session).
framework::UpdateMiddleware session_middleware(std::shared_ptr<Database> database);

// The pipeline step that lets each payment count once. Telegram sends an update again when the
// bot stopped before confirming it; a payment message whose charge was credited already is then
// skipped, and one that was recorded but not credited is credited without a second record (see
// Database::ExpectedCharge).
framework::UpdateMiddleware payment_once_middleware(std::shared_ptr<Database> database,
                                                    Logger logger);

}  // namespace host
