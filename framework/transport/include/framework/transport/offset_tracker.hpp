#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace framework::transport {

// Which updates may be confirmed to Telegram. Telegram forgets every update below the offset of
// the next getUpdates, so the offset may only pass an update once it and every update received
// before it were handled: the watermark. Updates at or below the highest id taken so far are
// deliveries of updates already taken (Telegram sends them again while they are unconfirmed)
// and are refused, so that no update is handled twice.
class OffsetTracker {
public:
  // Records a received update; false when it was taken before.
  bool take(std::int64_t update_id);
  // Marks a taken update as handled (whether its handler succeeded, failed or it did not parse).
  void complete(std::int64_t update_id);

  // The offset for the next getUpdates: 1 + the watermark, or none before anything was handled.
  [[nodiscard]] std::optional<std::int64_t> next_offset() const;
  // Taken updates not yet confirmable: in flight, waiting, or behind an unfinished one.
  [[nodiscard]] std::size_t pending() const noexcept { return pending_.size(); }
  [[nodiscard]] std::optional<std::int64_t> highest_taken() const noexcept {
    return highest_taken_;
  }

private:
  std::optional<std::int64_t> highest_taken_;
  std::optional<std::int64_t> watermark_;
  std::map<std::int64_t, bool> pending_;  // update id -> handled, for ids above the watermark
};

}  // namespace framework::transport
