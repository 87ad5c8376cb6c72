#include "host/logger.hpp"

#include <spdlog/spdlog.h>

namespace host {

namespace {
// The text goes in as an argument, never as the format, so braces in it are written as they are.
void write(const std::shared_ptr<spdlog::logger>& logger, spdlog::level::level_enum level,
           std::string_view text) {
  if (logger) logger->log(level, "{}", text);
}
}  // namespace

Logger::Logger() : logger_(spdlog::default_logger()) {}

void Logger::debug(std::string_view text) const { write(logger_, spdlog::level::debug, text); }
void Logger::info(std::string_view text) const { write(logger_, spdlog::level::info, text); }
void Logger::warning(std::string_view text) const { write(logger_, spdlog::level::warn, text); }
void Logger::error(std::string_view text) const { write(logger_, spdlog::level::err, text); }

}  // namespace host
