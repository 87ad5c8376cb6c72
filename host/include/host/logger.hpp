#pragma once

#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace host {

// The host's logger: each record is one text, written unchanged.
class Logger {
public:
  // The process-wide default logger (standard error).
  Logger();
  explicit Logger(std::shared_ptr<spdlog::logger> logger) : logger_(std::move(logger)) {}

  void debug(std::string_view text) const;
  void info(std::string_view text) const;
  void warning(std::string_view text) const;
  void error(std::string_view text) const;

  [[nodiscard]] const std::shared_ptr<spdlog::logger>& underlying() const noexcept {
    return logger_;
  }

private:
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace host
