#include "framework/command.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

#include "framework/bot.hpp"
#include "framework/handler_context.hpp"

namespace framework {

namespace {

bool same_username(std::string_view a, std::string_view b) {
  // Usernames are ASCII letters, digits and underscores.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

}  // namespace

bool Command::operator()(const types::Message& message, const HandlerContext& context) const {
  if (!message.text) return false;
  const std::string_view text(*message.text);
  if (!text.starts_with(command_)) return false;
  std::string_view rest = text.substr(command_.size());
  if (rest.empty() || is_blank(rest.front())) return true;
  if (rest.front() != '@') return false;  // "/startle" is another command
  rest.remove_prefix(1);
  const std::string_view mention =
      rest.substr(0, std::ranges::find_if(rest, is_blank) - rest.begin());
  const std::optional<std::string> username = context.bot().username();
  return !username || same_username(mention, *username);
}

}  // namespace framework
