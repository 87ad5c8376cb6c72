/*
 * Yields an offset that passes an update only once it and every lower pending one are complete.
 * With 5, 6 and 7 taken, completing 6 changes nothing; completing 5 then moves the offset to 7.
 */
#include "framework/transport/offset_tracker.hpp"

namespace framework::transport {

bool OffsetTracker::take(std::int64_t update_id) {
  if (highest_taken_ && update_id <= *highest_taken_) return false;
  highest_taken_ = update_id;
  pending_.emplace(update_id, false);
  return true;
}

void OffsetTracker::complete(std::int64_t update_id) {
  auto found = pending_.find(update_id);
  if (found == pending_.end()) return;
  found->second = true;
  while (!pending_.empty() && pending_.begin()->second) {
    watermark_ = pending_.begin()->first;
    pending_.erase(pending_.begin());
  }
}

std::optional<std::int64_t> OffsetTracker::next_offset() const {
  if (!watermark_) return std::nullopt;
  return *watermark_ + 1;
}

}  // namespace framework::transport
