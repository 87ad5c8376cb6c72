#include "host/charges_in_hand.hpp"

#include <utility>

namespace host {

ChargesInHand::Hold::Hold(ChargesInHand& charges, std::int64_t tg_id, std::string charge_id,
                          std::optional<std::int64_t> stars_paid)
    : charges_(&charges), tg_id_(tg_id), charge_id_(std::move(charge_id)) {
  std::lock_guard lock(charges_->mutex_);
  charges_->charges_.insert_or_assign(tg_id_, InHand{charge_id_, stars_paid});
}

ChargesInHand::Hold::~Hold() {
  std::lock_guard lock(charges_->mutex_);
  // Unless a later hold of the same chat has named another charge meanwhile.
  if (auto found = charges_->charges_.find(tg_id_);
      found != charges_->charges_.end() && found->second.charge_id == charge_id_) {
    charges_->charges_.erase(found);
  }
}

std::optional<std::string> ChargesInHand::find(std::int64_t tg_id) const {
  std::lock_guard lock(mutex_);
  auto found = charges_.find(tg_id);
  if (found == charges_.end()) return std::nullopt;
  return found->second.charge_id;
}

std::optional<std::int64_t> ChargesInHand::stars_paid(std::int64_t tg_id) const {
  std::lock_guard lock(mutex_);
  auto found = charges_.find(tg_id);
  if (found == charges_.end()) return std::nullopt;
  return found->second.stars_paid;
}

}  // namespace host
