#include "redis_reply.hpp"

#include <array>

#include <fmt/format.h>
#include <hiredis/hiredis.h>

#include "framework/errors.hpp"

namespace host::redis {

namespace {

const Reply* first_error(const std::vector<Reply>& replies) {
  for (const Reply& reply : replies) {
    if (reply.is_error()) return &reply;
    if (const Reply* inner = first_error(reply.elements)) return inner;
  }
  return nullptr;
}

}  // namespace

Reply copy_reply(const redisReply& reply) {
  Reply copy;
  switch (reply.type) {
    case REDIS_REPLY_STRING:
      copy.type = Reply::Type::string;
      copy.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_STATUS:
      copy.type = Reply::Type::status;
      copy.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      copy.type = Reply::Type::error;
      copy.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      copy.type = Reply::Type::integer;
      copy.integer = reply.integer;
      break;
    case REDIS_REPLY_ARRAY:
      copy.type = Reply::Type::array;
      copy.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i)
        copy.elements.push_back(copy_reply(*reply.element[i]));
      break;
    default: copy.type = Reply::Type::nil; break;
  }
  return copy;
}

bool means_unavailable(std::string_view error) {
  // The error's first word is its code. These say nothing about the command: the same command
  // succeeds once the server has memory again, has loaded its data, is a primary again, has
  // finished a script, or accepts the login after the operator mended it.
  static constexpr std::array<std::string_view, 12> kCodes{
      "OOM",         "LOADING",    "READONLY", "MASTERDOWN", "BUSY",      "TRYAGAIN",
      "CLUSTERDOWN", "NOREPLICAS", "MISCONF",  "NOAUTH",     "WRONGPASS", "NOPERM"};
  const std::string_view code = error.substr(0, error.find(' '));
  for (const std::string_view known : kCodes) {
    if (code == known) return true;
  }
  // Sent instead of a reply to a connection over the server's maxclients.
  return error.starts_with("ERR max number of clients reached");
}

void raise_first_error(const std::vector<Reply>& replies, std::string_view server) {
  const Reply* error = first_error(replies);
  if (error == nullptr) return;
  const std::string text = fmt::format("Redis at {}: {}", server, error->text);
  if (means_unavailable(error->text)) throw framework::StorageUnavailable(text);
  throw framework::Error(text);
}

}  // namespace host::redis
