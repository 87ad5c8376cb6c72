#include "ledger_refund.hpp"

#include <string>

namespace host::ledger {

RefundOutcome apply_refund(Session& session, const RefundRequest& request) {
  const std::string& charge_id = request.telegram_payment_charge_id;
  if (request.unknown_charge_user) {
    session.run(Statement::record_unknown_charge,
                {*request.unknown_charge_user, charge_id, optional_value(request.stars_paid)});
  }
  const std::vector<Row> payment = session.run(Statement::payment_for_refund, {charge_id});
  if (payment.empty()) return {.state = RefundOutcome::State::unknown_charge};
  RefundOutcome outcome{.tg_id = payment[0].int64_at(0),
                        .amount_minor = payment[0].bool_at(2) ? payment[0].int64_at(1) : 0,
                        .refunded_at = payment[0].optional_text_at(3)};
  const std::vector<Row> balance = session.run(Statement::balance_for_change, {outcome.tg_id});
  outcome.balance_minor = balance.empty() ? 0 : balance[0].int64_at(0);
  if (outcome.refunded_at) {
    outcome.state = RefundOutcome::State::already_refunded;
    return outcome;
  }
  if (!request.allow_negative && outcome.balance_minor < outcome.amount_minor) {
    outcome.state = RefundOutcome::State::would_go_negative;
    return outcome;  // uncommitted: what it recorded is rolled back
  }
  outcome.refunded_at = session.run(Statement::mark_refunded, {charge_id}).at(0).text_at(0);
  if (outcome.amount_minor != 0) {
    session.run(Statement::add_to_balance, {outcome.tg_id, -outcome.amount_minor});
    outcome.balance_minor -= outcome.amount_minor;
  }
  session.commit();
  outcome.state = RefundOutcome::State::applied;
  return outcome;
}

}  // namespace host::ledger
