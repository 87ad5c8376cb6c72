#pragma once

// Chat claims in PostgreSQL, for processes that share the inbox: a row per claimed chat naming
// its holder, until an expiry the holder pushes forward every second while it lives. A claim
// therefore outlives a connection the server dropped (the holder reconnects and goes on, and no
// other process takes the chat meanwhile), and ends a few seconds after its process died or
// lost the server for longer than the lease. Times are the server's, so the processes' clocks
// need not agree.
//
// Each taking of a chat writes a holder of its own ("<process>#<n>"), the claim's token: a
// process that lost a chat and took it again later cannot pass its old claim for the new one.
// What this process knows of its claims it keeps beside: each is sure until the lease, counted
// on this machine's clock from the moment the store last confirmed it, has run out, so that a
// process frozen past its lease knows on waking, before it asks anyone, that it may have lost
// them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>

#include "framework/chat_claims.hpp"
#include "host/chat_claim_options.hpp"

namespace host {

namespace postgres {
class Pool;
}

class PostgresChatClaims final : public framework::ChatClaims {
public:
  // Connects at once: a server that cannot be reached fails here, as DatabaseUnavailable.
  explicit PostgresChatClaims(std::string url, ChatClaimOptions options = {});
  // Lets go of whatever this process still holds.
  ~PostgresChatClaims() override;
  PostgresChatClaims(const PostgresChatClaims&) = delete;
  PostgresChatClaims& operator=(const PostgresChatClaims&) = delete;

  boost::asio::awaitable<std::optional<framework::ChatClaim>> try_claim(std::int64_t chat) override;
  boost::asio::awaitable<void> release(const framework::ChatClaim& claim) override;
  [[nodiscard]] bool holds(const framework::ChatClaim& claim) const override;
  [[nodiscard]] bool lapsed(std::int64_t chat) const override;

  // This process, as its claims' holders begin.
  [[nodiscard]] const std::string& holder() const noexcept { return holder_; }

private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::string token;
    Clock::time_point taken_at;
    Clock::time_point sure_until;  // the lease from the store's last confirmation
    bool lost = false;             // the store no longer has it
  };

  void renew(const std::stop_token& stop);
  // What one renewal found: `renewed` are the tokens the store pushed forward, in a statement
  // sent at `sent`.
  void renewed(Clock::time_point sent,
               const std::unordered_map<std::int64_t, std::string>& renewed);

  std::string url_;  // a secret: it may carry a password
  ChatClaimOptions options_;
  std::string holder_;  // this process, as the rows name it
  std::string token_prefix_;
  std::atomic<std::uint64_t> takings_{0};
  std::shared_ptr<postgres::Pool> pool_;
  mutable std::mutex held_mutex_;  // the event loop and the renewer share held_
  std::unordered_map<std::int64_t, Held> held_;
  std::jthread renewer_;
};

}  // namespace host
