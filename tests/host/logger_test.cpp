/*
 * Checks that each logging method writes its text untouched and at its own level, by sending the
 * output of a spdlog logger to a string.
 */
#include "host/logger.hpp"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

// Pairs a method of the logger with the level name that spdlog should print for it.
struct LoggedLevel {
  void (host::Logger::*write)(std::string_view) const;
  std::string level_name;
};

TEST(LoggerTest, WritesEachTextUnchangedAtItsLevel) {
  const LoggedLevel cases[] = {
      {&host::Logger::debug, "debug"},
      {&host::Logger::info, "info"},
      {&host::Logger::warning, "warning"},
      {&host::Logger::error, "error"},
  };
  for (const auto& logged : cases) {
    SCOPED_TRACE(logged.level_name);
    std::ostringstream output;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(output);
    auto underlying = std::make_shared<spdlog::logger>("test", sink);
    // The default level, info, would drop the debug case before it reached the sink.
    underlying->set_level(spdlog::level::trace);
    underlying->set_pattern("%l|%v");
    const host::Logger logger(underlying);

    // Braces come from user input (a typed amount) and must never be taken as a format.
    (logger.*logged.write)("user {id} typed {} and {0}");
    EXPECT_EQ(output.str(), logged.level_name + "|user {id} typed {} and {0}\n");
  }
}

}  // namespace
