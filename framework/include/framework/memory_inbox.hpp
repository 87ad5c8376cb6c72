#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "framework/inbox.hpp"

namespace framework {

// Keeps the inbox in process memory, for tests and for bots that accept losing what was received
// but not handled when the process ends. Used from one event-loop thread.
class MemoryInbox final : public Inbox {
public:
  boost::asio::awaitable<std::vector<std::int64_t>> store(std::vector<InboxEntry> entries) override;
  boost::asio::awaitable<std::vector<InboxEntry>> pending() override;
  boost::asio::awaitable<void> finish(std::vector<InboxOutcome> outcomes) override;
  boost::asio::awaitable<void> note_attempt(std::int64_t update_id, std::string error) override;
  boost::asio::awaitable<std::size_t> prune(std::chrono::system_clock::time_point cutoff) override;
  boost::asio::awaitable<InboxCounts> counts() override;
  boost::asio::awaitable<std::vector<InboxEntry>> recent_failures(std::size_t limit) override;

  // Makes every operation throw `error`'s text as StorageUnavailable while it is set, as a
  // database that cannot be written would.
  void fail_with(std::optional<std::string> error) { failure_ = std::move(error); }
  [[nodiscard]] std::optional<InboxEntry> find(std::int64_t update_id) const;

private:
  void check() const;

  std::map<std::int64_t, InboxEntry> entries_;
  std::optional<std::string> failure_;
};

}  // namespace framework
