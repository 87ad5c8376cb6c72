#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

namespace framework::pipeline {

// Orders the work of many chats: the items of one chat are handed out one at a time, in the order
// they were pushed; different chats run side by side, at most `max_active` at once. When a slot is
// free the earliest waiting item whose chat is idle goes next, so a busy chat cannot hold back
// chats that were waiting before its newer items.
template <class Item>
class ChatQueues {
public:
  struct Job {
    std::int64_t chat = 0;
    Item item;
  };

  explicit ChatQueues(std::size_t max_active) : max_active_(max_active == 0 ? 1 : max_active) {}

  void push(std::int64_t chat, Item item) {
    auto& queue = chats_[chat];
    const std::uint64_t sequence = next_sequence_++;
    queue.items.emplace_back(sequence, std::move(item));
    if (!queue.active && queue.items.size() == 1) ready_.emplace(sequence, chat);
  }

  // The next item to start, marking its chat active; none when every slot is taken or no idle
  // chat has work.
  std::optional<Job> next() {
    if (active_ >= max_active_ || ready_.empty()) return std::nullopt;
    const std::int64_t chat = ready_.begin()->second;
    ready_.erase(ready_.begin());
    auto& queue = chats_.at(chat);
    Job job{chat, std::move(queue.items.front().second)};
    queue.items.pop_front();
    queue.active = true;
    ++active_;
    return job;
  }

  // The chat's item handed out by next() has finished; its next item (if any) waits for a slot.
  void done(std::int64_t chat) {
    auto found = chats_.find(chat);
    if (found == chats_.end() || !found->second.active) return;
    auto& queue = found->second;
    queue.active = false;
    --active_;
    if (queue.items.empty()) {
      chats_.erase(found);
    } else {
      ready_.emplace(queue.items.front().first, chat);
    }
  }

  [[nodiscard]] std::size_t active() const noexcept { return active_; }
  // Items pushed but not yet handed out.
  [[nodiscard]] std::size_t waiting() const noexcept {
    std::size_t count = 0;
    for (const auto& [chat, queue] : chats_) count += queue.items.size();
    return count;
  }

private:
  struct Queue {
    std::deque<std::pair<std::uint64_t, Item>> items;  // push sequence, item
    bool active = false;
  };

  std::size_t max_active_;
  std::size_t active_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::unordered_map<std::int64_t, Queue> chats_;
  std::map<std::uint64_t, std::int64_t> ready_;  // sequence of an idle chat's first item -> chat
};

}  // namespace framework::pipeline
