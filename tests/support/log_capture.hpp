#pragma once

// A spdlog logger whose records the test can read back: level and text.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace stars::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

class CapturingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  [[nodiscard]] std::vector<LogRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    records_.push_back(
        {message.level, std::string(message.payload.begin(), message.payload.end())});
  }
  void flush_() override {}

private:
  std::vector<LogRecord> records_;
};

struct LogCapture {
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<spdlog::logger> logger = [this] {
    auto created = std::make_shared<spdlog::logger>("capture", sink);
    created->set_level(spdlog::level::trace);
    return created;
  }();

  [[nodiscard]] std::vector<LogRecord> records() const { return sink->records(); }
};

}  // namespace stars::testing
