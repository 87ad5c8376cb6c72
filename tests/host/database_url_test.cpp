// How the operator's messages name a database: where it is, and never the URL's password.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/database_url.hpp"

namespace {

TEST(DatabaseUrlDescription, NamesTheFileOrTheDatabaseAndItsServer) {
  struct Case {
    const char* url;
    const char* description;
  };
  const Case cases[] = {
      {"sqlite:stars.db", "'stars.db'"},
      {"sqlite:///var/lib/stars-bot/stars.db", "'/var/lib/stars-bot/stars.db'"},
      {"postgresql://bot:s3cr3t@db.internal:6432/stars",
       "'stars' on the PostgreSQL server db.internal:6432"},
      {"postgres://bot:s3cr3t@db.internal/stars?sslmode=require",
       "'stars' on the PostgreSQL server db.internal"},
      {"postgresql:///stars", "'stars' on the local PostgreSQL server"},
      {"postgresql://bot:s3cr3t@[::1]:5432", "on the PostgreSQL server [::1]:5432"},
  };
  for (const auto& [url, description] : cases) {
    const std::string text = host::DatabaseUrl::parse(url).description();
    EXPECT_EQ(text, description) << url;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("s3cr3t"))) << url;
    // Read after "the database", as every message that uses it does.
    EXPECT_THAT("the database " + text, ::testing::Not(::testing::HasSubstr("database the")))
        << url;
  }
}

}  // namespace
