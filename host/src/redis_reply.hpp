#pragma once

// Redis commands and replies as values, and what an error reply means for the caller: Redis
// cannot serve right now (framework::StorageUnavailable, worth trying again later) or the
// command itself failed (framework::Error). No I/O here.

#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace host::redis {

// A command and its arguments, each sent as a binary-safe string.
using Command = std::vector<std::string>;

struct Reply {
  enum class Type { string, array, integer, nil, status, error };

  Type type = Type::nil;
  std::string text;             // string, status and error
  long long integer = 0;        // integer
  std::vector<Reply> elements;  // array

  [[nodiscard]] bool is_error() const noexcept { return type == Type::error; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

// A copy of hiredis's reply, which hiredis frees once its callback returns.
Reply copy_reply(const redisReply& reply);

// Whether an error reply says the server cannot serve now (out of memory, loading its data, a
// read-only replica, a login refused, ...) rather than that the command was wrong.
bool means_unavailable(std::string_view error);

// Raises the first error among `replies` and the elements of their arrays (the replies of a
// MULTI/EXEC's commands), as StorageUnavailable or framework::Error after means_unavailable.
// `server` names the server in the text (RedisAddress::describe()).
void raise_first_error(const std::vector<Reply>& replies, std::string_view server);

}  // namespace host::redis
