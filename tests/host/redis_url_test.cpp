#include "host/redis_url.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/errors.hpp"

namespace {

using host::RedisAddress;
using ::testing::HasSubstr;
using ::testing::Not;

struct GoodUrl {
  const char* url;
  RedisAddress expected;
};

TEST(RedisUrl, HostPortDatabaseAndLoginAreRead) {
  const std::vector<GoodUrl> cases{
      {"redis://127.0.0.1:6380/2", {.host = "127.0.0.1", .port = 6380, .database = 2}},
      {"redis://redis.internal", {.host = "redis.internal"}},
      {"redis://redis.internal/", {.host = "redis.internal"}},
      {"REDIS://[::1]:7000/0", {.host = "::1", .port = 7000}},
      {"redis://:pa%40ss@h/1", {.host = "h", .database = 1, .password = "pa@ss"}},
      {"redis://stars:pass@h:6379/3",
       {.host = "h", .database = 3, .user = "stars", .password = "pass"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(host::parse_redis_url(c.url), c.expected);
  }
}

TEST(RedisUrl, DescriptionShowsTheUserButNeverThePassword) {
  EXPECT_EQ(host::parse_redis_url("redis://stars:s3cret@[::1]:7000/3").describe(),
            "redis://stars@[::1]:7000/3");
  EXPECT_EQ(host::parse_redis_url("redis://:s3cret@h").describe(), "redis://h:6379/0");
}

TEST(RedisUrl, EachBadUrlIsRefusedWithoutRepeatingIt) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"", "cannot be read"},
      {"127.0.0.1:6379", "redis://"},
      {"http://:s3cret@h:6379", "redis://"},
      {"rediss://:s3cret@h:6379", "TLS"},
      {"redis://:s3cret@:6379/0", "no host"},
      {"redis://:s3cret@h:0", "port"},
      {"redis://:s3cret@h:65536", "port"},
      {"redis://:s3cret@h:6379.example.org", "port"},
      {"redis://:s3cret@127.0.0.1.example.org", "host"},
      {"redis://:s3cret@h/x", "database"},
      {"redis://:s3cret@h/-1", "database"},
      {"redis://:s3cret@h/0/1", "database"},
      {"redis://:s3cret@h/0?timeout=5", "query"},
      {"redis://s3cret@h/0", "user without a password"},
  };
  for (const auto& [url, named] : cases) {
    SCOPED_TRACE(url);
    try {
      host::parse_redis_url(url);
      ADD_FAILURE() << "no error";
    } catch (const framework::Error& error) {
      EXPECT_THAT(error.what(), HasSubstr(named));
      EXPECT_THAT(error.what(), Not(HasSubstr("s3cret")));
    }
  }
}

}  // namespace
