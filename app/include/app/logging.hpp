#pragma once

#include <filesystem>

#include "app/settings.hpp"

namespace app {

// Makes the process-wide default logger write one line per record to standard error: time,
// level and the text unchanged ("2024-05-01 12:00:00.123 info Bot started").
void configure_logging(LogLevel level);

// The same lines appended to `file` instead, for the sandbox, whose terminal is the chat.
// Throws spdlog::spdlog_ex when the file cannot be opened.
void configure_file_logging(LogLevel level, const std::filesystem::path& file);

}  // namespace app
