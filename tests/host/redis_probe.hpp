#pragma once

// A plain blocking connection to the test's Redis, to look at the keys behind the storage's back
// (their type, TTL, fields) and to do to it what an operator or a failure would (CLIENT KILL).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include "host/redis_url.hpp"

namespace host::testing {

class RedisProbe {
public:
  struct Reply {
    int type = REDIS_REPLY_NIL;
    std::string text;
    long long integer = 0;
    std::vector<std::string> elements;  // an array's strings
  };

  explicit RedisProbe(const RedisAddress& address)
      : context_(redisConnect(address.host.c_str(), address.port), &redisFree) {
    if (!context_ || context_->err != 0)
      throw std::runtime_error("cannot connect to the test's Redis");
    if (address.database != 0) run({"SELECT", std::to_string(address.database)});
  }

  Reply run(const std::vector<std::string>& command) {
    std::vector<const char*> arguments;
    std::vector<std::size_t> lengths;
    for (const auto& argument : command) {
      arguments.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommandArgv(
            context_.get(), static_cast<int>(arguments.size()), arguments.data(), lengths.data())),
        &freeReplyObject);
    if (!reply) throw std::runtime_error("the test's Redis did not answer");
    Reply copy{.type = reply->type, .integer = reply->integer};
    if (reply->str != nullptr) copy.text.assign(reply->str, reply->len);
    for (std::size_t i = 0; i < reply->elements; ++i) {
      const redisReply* element = reply->element[i];
      copy.elements.emplace_back(element->str != nullptr ? std::string(element->str, element->len)
                                                         : "");
    }
    if (copy.type == REDIS_REPLY_ERROR) throw std::runtime_error("Redis: " + copy.text);
    return copy;
  }

  long long integer(const std::vector<std::string>& command) { return run(command).integer; }
  std::string text(const std::vector<std::string>& command) { return run(command).text; }

  // Closes the connection of the client named `name` (CLIENT SETNAME) from the server's side.
  void kill_client(const std::string& name) {
    const std::string list = text({"CLIENT", "LIST"});
    const std::string marker = " name=" + name + " ";
    const auto line_start = list.rfind('\n', list.find(marker));
    const auto at = list.find("id=", line_start == std::string::npos ? 0 : line_start);
    if (list.find(marker) == std::string::npos || at == std::string::npos) {
      throw std::runtime_error("no client named " + name);
    }
    const std::string id = list.substr(at + 3, list.find(' ', at) - at - 3);
    run({"CLIENT", "KILL", "ID", id});
  }

private:
  std::unique_ptr<redisContext, decltype(&redisFree)> context_;
};

}  // namespace host::testing
