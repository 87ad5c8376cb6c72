#pragma once

// The filter of a bot command: "/start" matches "/start", "/start ref42" and "/start@ThisBot",
// the form Telegram clients send in a group where several bots take /start, but not
// "/start@OtherBot", which is another bot's.

#include <string>
#include <utility>

#include "framework/filter_expr.hpp"
#include "framework/types.hpp"

namespace framework {

class Command : public filters::Expr<Command> {
public:
  // `command` with its slash: "/start".
  explicit Command(std::string command) : command_(std::move(command)) {}

  // The mention is compared with the bot's username without regard to case, as Telegram
  // compares usernames. A bot whose username is not known yet (no get_me() so far) takes any
  // mention: it cannot tell its own from another's.
  bool operator()(const types::Message& message, const HandlerContext& context) const;

private:
  std::string command_;
};

}  // namespace framework
