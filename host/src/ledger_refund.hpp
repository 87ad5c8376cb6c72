#pragma once

// The refund of a payment, decided once for every engine.

#include "host/payment_records.hpp"
#include "ledger_session.hpp"

namespace host::ledger {

// Marks the payment refunded and takes what was credited for it from the balance, in the
// session's transaction, which it commits only when the refund is applied.
RefundOutcome apply_refund(Session& session, const RefundRequest& request);

}  // namespace host::ledger
