#pragma once

// The inbox of received updates as a table of the host's PostgreSQL database (its schema is in
// postgres_schema.cpp), with the same meaning as the SQLite inbox's.

#include <memory>

#include "framework/inbox.hpp"
#include "postgres_pool.hpp"

namespace host {

class PostgresInbox final : public framework::Inbox {
public:
  explicit PostgresInbox(std::shared_ptr<postgres::Pool> pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<std::vector<std::int64_t>> store(
      std::vector<framework::InboxEntry> entries) override;
  boost::asio::awaitable<std::vector<framework::InboxEntry>> pending() override;
  boost::asio::awaitable<void> finish(std::vector<framework::InboxOutcome> outcomes) override;
  boost::asio::awaitable<void> finish_held(const framework::ChatClaim& claim,
                                           std::vector<framework::InboxOutcome> outcomes) override;
  boost::asio::awaitable<void> note_attempt(std::int64_t update_id, std::string error) override;
  boost::asio::awaitable<std::size_t> prune(std::chrono::system_clock::time_point cutoff) override;
  // The queries of replicas that share the inbox, answered by the server.
  boost::asio::awaitable<std::vector<framework::InboxEntry>> pending_in_chat(
      std::int64_t chat) override;
  boost::asio::awaitable<std::vector<std::int64_t>> pending_chats() override;
  boost::asio::awaitable<std::vector<framework::InboxEntry>> pending_without_chat(
      std::chrono::system_clock::time_point cutoff) override;
  boost::asio::awaitable<framework::InboxCounts> counts() override;
  boost::asio::awaitable<std::vector<framework::InboxEntry>> recent_failures(
      std::size_t limit) override;

private:
  std::shared_ptr<postgres::Pool> pool_;
};

}  // namespace host
