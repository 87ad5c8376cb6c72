#pragma once

// Chat claims in PostgreSQL, for processes that share the inbox: a row per claimed chat naming
// its holder, until an expiry the holder pushes forward every second while it lives. A claim
// therefore outlives a connection the server dropped (the holder reconnects and goes on, and no
// other process takes the chat meanwhile), and ends a few seconds after its process died or
// lost the server for longer than the lease. Times are the server's, so the processes' clocks
// need not agree.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "framework/chat_claims.hpp"
#include "host/database.hpp"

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

  boost::asio::awaitable<bool> try_claim(std::int64_t chat) override;
  boost::asio::awaitable<void> release(std::int64_t chat) override;

  [[nodiscard]] const std::string& holder() const noexcept { return holder_; }

private:
  void renew(const std::stop_token& stop) const;

  std::string url_;  // a secret: it may carry a password
  ChatClaimOptions options_;
  std::string holder_;  // this process, as the rows name it
  std::shared_ptr<postgres::Pool> pool_;
  std::jthread renewer_;
};

}  // namespace host
