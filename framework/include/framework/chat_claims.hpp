#pragma once

// When several processes share one inbox (replicas behind a load balancer), any of them may
// receive any update, and a chat's updates must still run one at a time in the order received.
// A process runs a chat's updates only while it holds the chat's claim; a claim is held by one
// process at most, and a process that dies loses its claims at once (or within seconds, when the
// store only learns of it from a dead connection).

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace framework {

namespace detail {
struct ClaimTable;
}

class ChatClaims {
public:
  virtual ~ChatClaims() = default;

  // Claims `chat` for this process; false when another process holds it. A chat this process
  // holds already is not claimed twice: the caller claims a chat only while it holds none.
  virtual boost::asio::awaitable<bool> try_claim(std::int64_t chat) = 0;
  virtual boost::asio::awaitable<void> release(std::int64_t chat) = 0;
};

// The claims of several replicas living in one process, for tests: each replica() is one
// process's view, and destroying it releases what it held, as a process's death does.
class MemoryChatClaims {
public:
  MemoryChatClaims();
  ~MemoryChatClaims();
  MemoryChatClaims(const MemoryChatClaims&) = delete;
  MemoryChatClaims& operator=(const MemoryChatClaims&) = delete;

  [[nodiscard]] std::shared_ptr<ChatClaims> replica();
  // The number of chats claimed by any replica now.
  [[nodiscard]] std::size_t held() const;

private:
  std::shared_ptr<detail::ClaimTable> table_;
};

}  // namespace framework
