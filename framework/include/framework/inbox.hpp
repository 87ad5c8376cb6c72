#pragma once

// Where received updates are kept from the moment they arrive until they have been handled, so
// that an update confirmed to Telegram is never lost: the journal between the sources of updates
// (long polling, the webhook) and the runner that hands them to the dispatcher.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/chat_claims.hpp"

namespace framework {

enum class InboxState {
  pending,     // received, not handled yet (or interrupted by a stop or a crash)
  done,        // its handler ran (to its end, or no handler wanted it)
  failed,      // its handler ended with an ordinary error
  unreadable,  // it could not be read as an update; kept for the operator
};

std::string_view to_string(InboxState state) noexcept;
std::optional<InboxState> inbox_state_from(std::string_view text) noexcept;

struct InboxEntry {
  std::int64_t update_id = 0;
  std::optional<std::int64_t> chat;  // updates of one chat are handled in order
  std::string raw;                   // the update's JSON as received
  InboxState state = InboxState::pending;
  int attempts = 0;  // runs that were interrupted by a failure of the bot's own storage
  std::optional<std::string> last_error;
  std::chrono::system_clock::time_point received_at{};

  friend bool operator==(const InboxEntry&, const InboxEntry&) = default;
};

// The final state of an entry, recorded once its update has been handled.
struct InboxOutcome {
  std::int64_t update_id = 0;
  InboxState state = InboxState::done;
  std::optional<std::string> error;

  friend bool operator==(const InboxOutcome&, const InboxOutcome&) = default;
};

struct InboxCounts {
  std::size_t pending = 0;
  // An inbox that holds a day of handled updates may tell them from the span of update ids it
  // holds rather than count them one by one; see its engine.
  std::size_t done = 0;
  std::size_t failed = 0;
  std::size_t unreadable = 0;
  std::optional<std::chrono::system_clock::time_point> oldest_pending;
  std::optional<std::int64_t> oldest_pending_update_id;  // the entry received then

  friend bool operator==(const InboxCounts&, const InboxCounts&) = default;
};

class Inbox {
public:
  virtual ~Inbox() = default;

  // Stores the entries in one transaction and gives the update ids that were new, in the order
  // given. An update id stored before with the same body is left as it is (Telegram delivers an
  // update again until it is confirmed); with another body, once the stored one is no longer
  // pending, it is a new update that reuses the id (Telegram picks ids afresh after a week
  // without updates) and replaces it. Throws when the transaction cannot commit: then nothing
  // is stored.
  virtual boost::asio::awaitable<std::vector<std::int64_t>> store(
      std::vector<InboxEntry> entries) = 0;
  // The pending entries, in update-id order.
  virtual boost::asio::awaitable<std::vector<InboxEntry>> pending() = 0;
  // Records the outcomes in one transaction.
  virtual boost::asio::awaitable<void> finish(std::vector<InboxOutcome> outcomes) = 0;
  // As finish(), for updates of a chat run under `claim` (see ChatClaims): in the same
  // transaction the store checks that the claim is still this one and unexpired, and throws
  // ClaimLost, recording nothing, when it is not. The default, for a store no other process
  // shares, only records.
  virtual boost::asio::awaitable<void> finish_held(const ChatClaim& claim,
                                                   std::vector<InboxOutcome> outcomes);
  // Counts a run of a pending entry that the bot's storage failed; the entry stays pending.
  virtual boost::asio::awaitable<void> note_attempt(std::int64_t update_id, std::string error) = 0;
  // Removes the done entries received before `cutoff`; gives how many. A stored inbox removes them
  // a batch at a time, so that other work goes on meanwhile.
  virtual boost::asio::awaitable<std::size_t> prune(
      std::chrono::system_clock::time_point cutoff) = 0;

  // For processes that share the inbox (see ChatClaims). The defaults filter pending(); a store
  // shared by several processes answers them with queries of their own.
  // The pending entries of `chat`, in update-id order.
  virtual boost::asio::awaitable<std::vector<InboxEntry>> pending_in_chat(std::int64_t chat);
  // The chats that have pending entries, in the order of their first one.
  virtual boost::asio::awaitable<std::vector<std::int64_t>> pending_chats();
  // The pending entries of no chat received before `cutoff`, in update-id order.
  virtual boost::asio::awaitable<std::vector<InboxEntry>> pending_without_chat(
      std::chrono::system_clock::time_point cutoff);

  // For the operator.
  virtual boost::asio::awaitable<InboxCounts> counts() = 0;
  // The failed and unreadable entries and the pending ones that have failed attempts, latest
  // first.
  virtual boost::asio::awaitable<std::vector<InboxEntry>> recent_failures(std::size_t limit) = 0;
};

}  // namespace framework
