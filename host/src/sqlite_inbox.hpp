#pragma once

// The inbox of received updates as a table of the host's SQLite database (its schema is in
// sqlite_schema.cpp).

#include <memory>

#include "framework/inbox.hpp"
#include "sqlite_worker.hpp"

namespace host {

class SqliteInbox final : public framework::Inbox {
public:
  explicit SqliteInbox(std::shared_ptr<sqlite::Worker> worker) : worker_(std::move(worker)) {}

  boost::asio::awaitable<std::vector<std::int64_t>> store(
      std::vector<framework::InboxEntry> entries) override;
  boost::asio::awaitable<std::vector<framework::InboxEntry>> pending() override;
  boost::asio::awaitable<void> finish(std::vector<framework::InboxOutcome> outcomes) override;
  boost::asio::awaitable<void> note_attempt(std::int64_t update_id, std::string error) override;
  boost::asio::awaitable<std::size_t> prune(std::chrono::system_clock::time_point cutoff) override;
  boost::asio::awaitable<framework::InboxCounts> counts() override;
  boost::asio::awaitable<std::vector<framework::InboxEntry>> recent_failures(
      std::size_t limit) override;

private:
  std::shared_ptr<sqlite::Worker> worker_;
};

}  // namespace host
