// The database the operator commands (balance, payments) read: one that cannot be used is a
// setting error naming DATABASE_URL, and the sandbox's database is pointed out when it is there.

#include "app/commands.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/temp_directory.hpp"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The working folder for the time of a test; the commands look for sandbox.db there.
class WorkingFolder {
public:
  explicit WorkingFolder(const std::filesystem::path& path)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingFolder() { std::filesystem::current_path(saved_); }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
  std::filesystem::path saved_;
};

Settings with_database(const std::string& url) {
  Settings settings;
  settings.database_url = url;
  return settings;
}

// The SettingsError's text, or a note that none was thrown.
std::string settings_error_of_balance(const std::string& url) {
  std::ostringstream out;
  std::ostringstream err;
  try {
    print_balance(with_database(url), 1001, out, err);
  } catch (const SettingsError& error) {
    return error.what();
  }
  return "<no SettingsError; err: " + err.str() + ">";
}

TEST(OperatorDatabase, ADatabaseThatCannotBeUsedIsASettingError) {
  host::testing::TempDirectory directory;
  const auto not_a_database = directory.path() / "notes.db";
  std::ofstream(not_a_database) << "these are not the tables you are looking for\n";
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"sqlite:" + (directory.path() / "missing.db").string(), "does not exist"},
      {"sqlite:" + directory.path().string(), "cannot be opened"},  // a folder
      {"sqlite:" + not_a_database.string(), "cannot be opened"},
  };
  for (const auto& [url, reason] : cases) {
    const std::string text = settings_error_of_balance(url);
    EXPECT_THAT(text, HasSubstr("DATABASE_URL")) << url;
    EXPECT_THAT(text, HasSubstr(reason)) << url;
  }
}

TEST(OperatorDatabase, PointsToTheSandboxDatabaseWhenItIsInTheWorkingFolder) {
  host::testing::TempDirectory directory;
  const WorkingFolder here(directory.path());
  EXPECT_THAT(settings_error_of_balance("sqlite:stars.db"), Not(HasSubstr("sandbox.db")));
  std::ofstream("sandbox.db") << "";
  const std::string text = settings_error_of_balance("sqlite:stars.db");
  EXPECT_THAT(text, HasSubstr("'stars.db' does not exist"));
  EXPECT_THAT(text, HasSubstr("DATABASE_URL=sqlite:sandbox.db"));
}

}  // namespace
}  // namespace app
