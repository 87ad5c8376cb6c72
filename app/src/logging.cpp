#include "app/logging.hpp"

#include <memory>
#include <utility>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "app/log_escaping.hpp"

namespace app {

namespace {
spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warning: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

void install(spdlog::sink_ptr sink, LogLevel level) {
  auto logger = std::make_shared<spdlog::logger>("stars-bot", std::move(sink));
  // Users' texts, payloads and Telegram's answers reach the log: escaped, none can forge a line.
  logger->set_formatter(escaping_formatter("%Y-%m-%d %H:%M:%S.%e %l %v"));
  logger->set_level(to_spdlog(level));
  // A record is written at once, so that a bot killed or stopped loses none of its last lines.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

void configure_logging(LogLevel level) {
  install(std::make_shared<spdlog::sinks::stderr_sink_mt>(), level);
}

void configure_file_logging(LogLevel level, const std::filesystem::path& file) {
  install(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), /*truncate=*/false),
          level);
}

}  // namespace app
