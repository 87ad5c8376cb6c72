#include "ledger_charge_state.hpp"

#include <vector>

namespace host::ledger {

ChargeState charge_state(Session& session, const std::string& charge_id) {
  const std::vector<Row> payment = session.run(Statement::charge_flags, {charge_id});
  if (payment.empty()) return ChargeState::unknown;
  if (payment[0].bool_at(2)) return ChargeState::refunded;
  if (payment[0].bool_at(0)) return ChargeState::credited;
  return payment[0].bool_at(1) ? ChargeState::refused : ChargeState::recorded;
}

}  // namespace host::ledger
