/*
 * Keeps payments in two forms: charges by id, against which refunds are checked, and a list of
 * transactions in the order they were recorded, for paging. A refund marks its charge and adds a
 * transaction of its own.
 */
#include "star_ledger.hpp"

#include <algorithm>

#include "emulator/validation.hpp"

namespace emulator::detail {

void StarLedger::record_payment(const std::string& charge_id, std::int64_t user_id,
                                std::int64_t amount, const std::string& invoice_payload,
                                std::int64_t date) {
  charges_[charge_id] = StarCharge{user_id, amount, invoice_payload, false};
  transactions_.push_back(StarTransaction{charge_id, amount, date, user_id, true, invoice_payload});
}

const StarCharge& StarLedger::refund(std::int64_t user_id, const std::string& charge_id,
                                     std::int64_t date) {
  if (charge_id.empty()) fail(texts::kChargeIdEmpty);
  const auto it = charges_.find(charge_id);
  // Telegram looks a charge up among the user's own, so another user's is not found either.
  if (it == charges_.end() || it->second.user_id != user_id) fail(texts::kChargeNotFound);
  StarCharge& charge = it->second;
  if (charge.refunded) fail(texts::kChargeAlreadyRefunded);
  // Changed only after the checks have passed, so a refused refund leaves no trace.
  charge.refunded = true;
  transactions_.push_back(
      StarTransaction{charge_id, charge.amount, date, user_id, false, charge.invoice_payload});
  return charge;
}

// Both values are clamped: of 5 transactions, offset 3 with limit 10 gives the last two, and
// offset 9 none. The span is a view that a later payment or refund can invalidate.
std::span<const StarTransaction> StarLedger::page(std::size_t offset, std::size_t limit) const {
  const std::size_t first = std::min(offset, transactions_.size());
  const std::size_t count = std::min(limit, transactions_.size() - first);
  return std::span<const StarTransaction>(transactions_).subspan(first, count);
}

}  // namespace emulator::detail
