#pragma once

// When several processes share one inbox (replicas behind a load balancer), any of them may
// receive any update, and a chat's updates must still run one at a time in the order received.
// A process runs a chat's updates only while it holds the chat's claim; a claim is held by one
// process at most, and a process that dies loses its claims at once (or within seconds, when the
// store only learns of it from a dead connection).
//
// A process can lose a claim it took: frozen (a paused VM, a stopped process) or cut off from the
// store for longer than the lease, it finds on waking that another process has taken the chat.
// So each claim carries a token of its own, different for every taking of a chat, that the
// process shows where it records an outcome (Inbox::finish_held), and the process asks holds()
// before each next step of the chat: a lapsed claim stops the chat's work here at once.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace framework {

namespace detail {
struct ClaimTable;
}

// One taking of a chat's claim by this process. The token is the store's proof of it: no other
// taking of any chat, by this process or another, has the same one.
struct ChatClaim {
  std::int64_t chat = 0;
  std::string token;

  friend bool operator==(const ChatClaim&, const ChatClaim&) = default;
};

class ChatClaims {
public:
  virtual ~ChatClaims() = default;

  // Claims `chat` for this process; none when another process holds it. A chat this process
  // holds already is not claimed twice: the caller claims a chat only while it holds none.
  virtual boost::asio::awaitable<std::optional<ChatClaim>> try_claim(std::int64_t chat) = 0;
  // Lets the claim go, if it is still this one.
  virtual boost::asio::awaitable<void> release(const ChatClaim& claim) = 0;
  // Whether this process can still be sure that it holds the claim: the store has confirmed it
  // within the lease and has not given the chat to another. Answered from what the process
  // knows, without a round trip, so that it can be asked before every step; once false, false
  // for good.
  [[nodiscard]] virtual bool holds(const ChatClaim& claim) const = 0;
  // Whether this process took the chat's claim, has not let it go, and can no longer be sure of
  // holding it: what it would do for the chat now may already be done by another process.
  [[nodiscard]] virtual bool lapsed(std::int64_t chat) const = 0;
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
  // Takes the chat away from whoever holds it, as the store does when a frozen process's lease
  // runs out and another process claims the chat.
  void expire(std::int64_t chat);

private:
  std::shared_ptr<detail::ClaimTable> table_;
};

}  // namespace framework
