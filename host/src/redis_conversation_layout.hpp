#pragma once

// How a conversation is kept in Redis, as the commands that read and write it and the reading of
// their replies. No I/O here.
//
// Per conversation two keys: `{prefix}:{bot}:{chat}:{user}:state`, a string, and
// `{prefix}:{bot}:{chat}:{user}:data`, a hash with one field per top-level key of the data object
// whose value is that value's JSON text. A hash lets update_data merge on the server (HSET of the
// given fields), atomically and without a script; Lua's cjson would turn large integers into
// doubles. Every write is one MULTI/EXEC that also sets the expiry of both keys, so that the two
// keys of a conversation expire together, a TTL after its last write. No state, or no data, is
// no key.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "framework/storage.hpp"
#include "redis_reply.hpp"

namespace host::redis {

struct ConversationKeys {
  std::string state;
  std::string data;
};

ConversationKeys conversation_keys(std::string_view prefix, const framework::StorageKey& key);

// A TTL of zero keeps the keys for ever (PERSIST instead of EXPIRE).
std::vector<Command> set_state_commands(const ConversationKeys& keys,
                                        const std::optional<std::string>& state,
                                        std::chrono::seconds ttl);
std::vector<Command> set_data_commands(const ConversationKeys& keys,
                                       const boost::json::object& data, std::chrono::seconds ttl);
// The last command's reply is the merged data (read_data_reply of read_update_data_reply).
std::vector<Command> update_data_commands(const ConversationKeys& keys,
                                          const boost::json::object& data,
                                          std::chrono::seconds ttl);
Command get_state_command(const ConversationKeys& keys);
Command get_data_command(const ConversationKeys& keys);

// The replies, once raise_first_error has found none failed. framework::Error for a reply of
// another shape, or data that is not JSON (written by something else).
std::optional<std::string> read_state_reply(const Reply& reply);
boost::json::object read_data_reply(const Reply& reply);
// The merged data from the replies of update_data_commands.
boost::json::object read_update_data_replies(const std::vector<Reply>& replies);

}  // namespace host::redis
