#include "app/log_escaping.hpp"

#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace {

TEST(LogEscaping, ControlCharactersAreWrittenAsEscapes) {
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"payload '500_stars'", "payload '500_stars'"},
      {"a\nforged line", "a\\nforged line"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"bell\x07 escape\x1b[2J del\x7f", "bell\\x07 escape\\x1b[2J del\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"next line\xc2\x85 and\xe2\x80\xa8 and\xe2\x80\xa9",
       "next line\\u0085 and\\u2028 and\\u2029"},
      {"Оплата ✅ ₽ \xe2\x80\x94",
       "Оплата ✅ ₽ \xe2\x80\x94"},  // other UTF-8 stays
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::escape_control_characters(c.text), c.logged) << c.logged;
}

TEST(LogEscaping, TheLoggersLinesCarryTheEscapedMessage) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
  spdlog::logger logger("test", sink);
  logger.set_formatter(app::escaping_formatter("%l %v"));
  logger.error("Update 1: payload '1\n2027-01-01 00:00:00.000 info Payment credited'");
  EXPECT_EQ(out.str(),
            "error Update 1: payload '1\\n2027-01-01 00:00:00.000 info Payment credited'\n");
}

}  // namespace
