#include "redis_conversation_layout.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "framework/errors.hpp"

namespace host::redis {

namespace {

// Sets both keys to expire a TTL from now (or never): the conversation's two keys go together,
// whichever of them a write touched.
void refresh_expiry(std::vector<Command>& commands, const ConversationKeys& keys,
                    std::chrono::seconds ttl) {
  for (const std::string* key : {&keys.state, &keys.data}) {
    if (ttl.count() > 0) {
      commands.push_back({"EXPIRE", *key, std::to_string(ttl.count())});
    } else {
      commands.push_back({"PERSIST", *key});
    }
  }
}

Command hset_command(const ConversationKeys& keys, const boost::json::object& data) {
  Command command{"HSET", keys.data};
  command.reserve(2 + 2 * data.size());
  for (const auto& [name, value] : data) {
    command.emplace_back(name);
    command.push_back(boost::json::serialize(value));
  }
  return command;
}

framework::Error unexpected(std::string_view what) {
  return framework::Error(fmt::format("Redis: unexpected reply to {}", what));
}

}  // namespace

ConversationKeys conversation_keys(std::string_view prefix, const framework::StorageKey& key) {
  const std::string base = fmt::format("{}:{}:{}:{}", prefix, key.bot_id, key.chat_id, key.user_id);
  return {base + ":state", base + ":data"};
}

std::vector<Command> set_state_commands(const ConversationKeys& keys,
                                        const std::optional<std::string>& state,
                                        std::chrono::seconds ttl) {
  std::vector<Command> commands{{"MULTI"}};
  if (state) {
    commands.push_back({"SET", keys.state, *state});
  } else {
    commands.push_back({"DEL", keys.state});
  }
  refresh_expiry(commands, keys, ttl);
  commands.push_back({"EXEC"});
  return commands;
}

std::vector<Command> set_data_commands(const ConversationKeys& keys,
                                       const boost::json::object& data, std::chrono::seconds ttl) {
  std::vector<Command> commands{{"MULTI"}, {"DEL", keys.data}};
  if (!data.empty()) commands.push_back(hset_command(keys, data));
  refresh_expiry(commands, keys, ttl);
  commands.push_back({"EXEC"});
  return commands;
}

std::vector<Command> update_data_commands(const ConversationKeys& keys,
                                          const boost::json::object& data,
                                          std::chrono::seconds ttl) {
  std::vector<Command> commands{{"MULTI"}};
  if (!data.empty()) commands.push_back(hset_command(keys, data));
  refresh_expiry(commands, keys, ttl);
  commands.push_back({"HGETALL", keys.data});
  commands.push_back({"EXEC"});
  return commands;
}

Command get_state_command(const ConversationKeys& keys) { return {"GET", keys.state}; }

Command get_data_command(const ConversationKeys& keys) { return {"HGETALL", keys.data}; }

std::optional<std::string> read_state_reply(const Reply& reply) {
  if (reply.type == Reply::Type::nil) return std::nullopt;
  if (reply.type != Reply::Type::string) throw unexpected("GET of a state");
  return reply.text;
}

boost::json::object read_data_reply(const Reply& reply) {
  if (reply.type != Reply::Type::array || reply.elements.size() % 2 != 0) {
    throw unexpected("HGETALL of conversation data");
  }
  boost::json::object data;
  data.reserve(reply.elements.size() / 2);
  for (std::size_t i = 0; i < reply.elements.size(); i += 2) {
    const Reply& name = reply.elements[i];
    const Reply& value = reply.elements[i + 1];
    if (name.type != Reply::Type::string || value.type != Reply::Type::string) {
      throw unexpected("HGETALL of conversation data");
    }
    boost::system::error_code parse_error;
    boost::json::value parsed = boost::json::parse(value.text, parse_error);
    if (parse_error) {
      throw framework::Error(
          fmt::format("Redis: the conversation data field '{}' is not JSON", name.text));
    }
    data[name.text] = std::move(parsed);
  }
  return data;
}

boost::json::object read_update_data_replies(const std::vector<Reply>& replies) {
  // EXEC's reply is the array of the queued commands' replies, HGETALL's last; a nil EXEC means
  // the transaction was not run.
  if (replies.empty() || replies.back().type != Reply::Type::array ||
      replies.back().elements.empty()) {
    throw unexpected("EXEC of update_data");
  }
  return read_data_reply(replies.back().elements.back());
}

}  // namespace host::redis
