// Every setting the program reads is in the settings table of docs/configuration.md under its
// environment variable and file key, and the table names none it does not read; every key of the
// package's settings file is one the program reads.

#include "app/settings.hpp"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace app {
namespace {

const std::filesystem::path kSourceDir = STARS_SOURCE_DIR;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

using Names = std::set<std::pair<std::string, std::string>>;  // environment, file key

Names read_by_the_program() {
  Names names;
  for (const SettingName& name : setting_names()) {
    names.emplace(std::string(name.environment), std::string(name.file_key));
  }
  return names;
}

// The rows "| `ENVIRONMENT` | `file_key` | default | meaning |" of the table.
Names documented() {
  static const std::regex row(R"(^\| `([A-Z0-9_]+)` \| `([a-z0-9_]+)` \|)");
  Names names;
  std::istringstream lines(read_file(kSourceDir / "docs" / "configuration.md"));
  for (std::string line; std::getline(lines, line);) {
    if (std::smatch match; std::regex_search(line, match, row)) names.emplace(match[1], match[2]);
  }
  return names;
}

TEST(SettingsTableTest, TheDocumentedTableIsWhatTheProgramReads) {
  const Names program = read_by_the_program();
  const Names table = documented();
  for (const auto& [environment, key] : program) {
    EXPECT_TRUE(table.contains({environment, key}))
        << environment << " / " << key << " is read but has no row in docs/configuration.md";
  }
  for (const auto& [environment, key] : table) {
    EXPECT_TRUE(program.contains({environment, key}))
        << environment << " / " << key << " is in docs/configuration.md but not read";
  }
}

// Set or commented out, each top-level key of packaging/config.toml is one an operator may
// uncomment: the program must read it.
TEST(SettingsTableTest, EveryKeyOfThePackagesSettingsFileIsRead) {
  static const std::regex key_line(R"(^#?\s*([a-z0-9_]+)\s*=)");
  static const std::regex table_line(R"(^#?\s*\[)");
  std::set<std::string> keys;
  for (const SettingName& name : setting_names()) keys.emplace(name.file_key);
  std::istringstream lines(read_file(kSourceDir / "packaging" / "config.toml"));
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, table_line)) break;  // [texts] and the like: tables of their own
    if (std::smatch match; std::regex_search(line, match, key_line)) {
      ++found;
      EXPECT_TRUE(keys.contains(match[1])) << match[1] << " in packaging/config.toml is not read";
    }
  }
  EXPECT_GT(found, 0) << "no key found in packaging/config.toml: has its layout changed?";
}

}  // namespace
}  // namespace app
