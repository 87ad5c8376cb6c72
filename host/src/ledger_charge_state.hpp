#pragma once

// How far a payment identified by Telegram's charge id has got, decided once for every engine.

#include <string>

#include "host/payment_records.hpp"
#include "ledger_session.hpp"

namespace host::ledger {

// A refund outranks a credit (a refunded payment is never credited again), and a credit a
// refusal (a payment credited before it was refused stays credited).
ChargeState charge_state(Session& session, const std::string& charge_id);

}  // namespace host::ledger
