#include "host/charges_in_hand.hpp"

#include <utility>

namespace host {

ChargesInHand::Hold::Hold(ChargesInHand& charges, std::int64_t tg_id, std::string charge_id,
                          std::optional<std::int64_t> stars_paid,
                          std::optional<std::int64_t> paid_in_chat)
    : charges_(&charges), tg_id_(tg_id), charge_id_(std::move(charge_id)) {
  std::lock_guard lock(charges_->mutex_);
  charges_->charges_.insert_or_assign(tg_id_, InHand{charge_id_, stars_paid, paid_in_chat});
}

ChargesInHand::Hold::~Hold() {
  std::lock_guard lock(charges_->mutex_);
  // Unless a later hold of the same chat has named another charge meanwhile.
  if (auto found = charges_->charges_.find(tg_id_);
      found != charges_->charges_.end() && found->second.charge_id == charge_id_) {
    charges_->charges_.erase(found);
  }
}

std::optional<ChargesInHand::InHand> ChargesInHand::in_hand(std::int64_t tg_id) const {
  std::lock_guard lock(mutex_);
  auto found = charges_.find(tg_id);
  if (found == charges_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> ChargesInHand::find(std::int64_t tg_id) const {
  auto found = in_hand(tg_id);
  if (!found) return std::nullopt;
  return std::move(found->charge_id);
}

std::optional<std::int64_t> ChargesInHand::stars_paid(std::int64_t tg_id) const {
  auto found = in_hand(tg_id);
  return found ? found->stars_paid : std::nullopt;
}

std::optional<std::int64_t> ChargesInHand::paid_in_chat(std::int64_t tg_id) const {
  auto found = in_hand(tg_id);
  return found ? found->paid_in_chat : std::nullopt;
}

}  // namespace host
