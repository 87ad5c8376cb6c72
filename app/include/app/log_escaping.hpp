#pragma once

// Log lines that outside text cannot forge: a user's text, a payload or Telegram's answer may
// carry a newline or a terminal's escape sequence, which written raw would start a line of its own
// or rewrite the screen. Every log line of the bot is written through this escaping.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>

namespace app {

// `text` with each control character written as an escape: "\n", "\r", "\t", and "\xHH" for the
// other ASCII ones (DEL included); the C1 controls of UTF-8 (U+0080 to U+009F) as "\u0085", and
// the Unicode line and paragraph separators as "\u2028" and "\u2029". Everything else, other
// UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text);

// A formatter with spdlog's `pattern` whose message part (%v) is escaped.
std::unique_ptr<spdlog::formatter> escaping_formatter(std::string pattern);

}  // namespace app
