#include "framework/inbox.hpp"

#include <unordered_set>

namespace framework {

boost::asio::awaitable<void> Inbox::finish_held(const ChatClaim& /*claim*/,
                                                std::vector<InboxOutcome> outcomes) {
  co_await finish(std::move(outcomes));
}

boost::asio::awaitable<std::vector<InboxEntry>> Inbox::pending_in_chat(std::int64_t chat) {
  std::vector<InboxEntry> entries = co_await pending();
  std::erase_if(entries, [chat](const InboxEntry& entry) { return entry.chat != chat; });
  co_return entries;
}

boost::asio::awaitable<std::vector<std::int64_t>> Inbox::pending_chats() {
  const std::vector<InboxEntry> entries = co_await pending();
  std::vector<std::int64_t> chats;
  std::unordered_set<std::int64_t> seen;
  for (const auto& entry : entries) {
    if (entry.chat && seen.insert(*entry.chat).second) chats.push_back(*entry.chat);
  }
  co_return chats;
}

boost::asio::awaitable<std::vector<InboxEntry>> Inbox::pending_without_chat(
    std::chrono::system_clock::time_point cutoff) {
  std::vector<InboxEntry> entries = co_await pending();
  std::erase_if(entries, [cutoff](const InboxEntry& entry) {
    return entry.chat.has_value() || entry.received_at >= cutoff;
  });
  co_return entries;
}

}  // namespace framework
