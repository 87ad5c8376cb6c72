#include "framework/memory_inbox.hpp"

#include <algorithm>

#include "framework/errors.hpp"

namespace framework {

std::string_view to_string(InboxState state) noexcept {
  switch (state) {
    case InboxState::pending: return "pending";
    case InboxState::done: return "done";
    case InboxState::failed: return "failed";
    case InboxState::unreadable: return "unreadable";
  }
  return "pending";
}

std::optional<InboxState> inbox_state_from(std::string_view text) noexcept {
  for (const auto state :
       {InboxState::pending, InboxState::done, InboxState::failed, InboxState::unreadable}) {
    if (to_string(state) == text) return state;
  }
  return std::nullopt;
}

void MemoryInbox::check() const {
  if (failure_) throw StorageUnavailable(*failure_);
}

boost::asio::awaitable<std::vector<std::int64_t>> MemoryInbox::store(
    std::vector<InboxEntry> entries) {
  check();
  std::vector<std::int64_t> stored;
  for (auto& entry : entries) {
    const std::int64_t update_id = entry.update_id;
    auto [found, inserted] = entries_.try_emplace(update_id, entry);
    // The same id with another body is a new update reusing it (see Inbox::store).
    if (!inserted && found->second.state != InboxState::pending && found->second.raw != entry.raw) {
      found->second = std::move(entry);
      inserted = true;
    }
    if (inserted) stored.push_back(update_id);
  }
  co_return stored;
}

boost::asio::awaitable<std::vector<InboxEntry>> MemoryInbox::pending() {
  check();
  std::vector<InboxEntry> found;
  for (const auto& [update_id, entry] : entries_) {
    if (entry.state == InboxState::pending) found.push_back(entry);
  }
  co_return found;
}

boost::asio::awaitable<void> MemoryInbox::finish(std::vector<InboxOutcome> outcomes) {
  check();
  for (auto& outcome : outcomes) {
    auto found = entries_.find(outcome.update_id);
    if (found == entries_.end()) continue;
    found->second.state = outcome.state;
    if (outcome.error) found->second.last_error = std::move(outcome.error);
  }
  co_return;
}

boost::asio::awaitable<void> MemoryInbox::note_attempt(std::int64_t update_id, std::string error) {
  check();
  if (auto found = entries_.find(update_id); found != entries_.end()) {
    ++found->second.attempts;
    found->second.last_error = std::move(error);
  }
  co_return;
}

boost::asio::awaitable<std::size_t> MemoryInbox::prune(
    std::chrono::system_clock::time_point cutoff) {
  check();
  const auto removed = std::erase_if(entries_, [cutoff](const auto& item) {
    return item.second.state == InboxState::done && item.second.received_at < cutoff;
  });
  co_return removed;
}

boost::asio::awaitable<InboxCounts> MemoryInbox::counts() {
  check();
  InboxCounts counts;
  for (const auto& [update_id, entry] : entries_) {
    switch (entry.state) {
      case InboxState::pending:
        ++counts.pending;
        if (!counts.oldest_pending || entry.received_at < *counts.oldest_pending) {
          counts.oldest_pending = entry.received_at;
          counts.oldest_pending_update_id = entry.update_id;
        }
        break;
      case InboxState::done: ++counts.done; break;
      case InboxState::failed: ++counts.failed; break;
      case InboxState::unreadable: ++counts.unreadable; break;
    }
  }
  co_return counts;
}

boost::asio::awaitable<std::vector<InboxEntry>> MemoryInbox::recent_failures(std::size_t limit) {
  check();
  std::vector<InboxEntry> found;
  for (auto it = entries_.rbegin(); it != entries_.rend() && found.size() < limit; ++it) {
    const auto& entry = it->second;
    if (entry.state == InboxState::failed || entry.state == InboxState::unreadable ||
        (entry.state == InboxState::pending && entry.attempts > 0)) {
      found.push_back(entry);
    }
  }
  co_return found;
}

std::optional<InboxEntry> MemoryInbox::find(std::int64_t update_id) const {
  auto found = entries_.find(update_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace framework
