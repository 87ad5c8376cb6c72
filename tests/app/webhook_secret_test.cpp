#include "app/webhook_secret.hpp"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(WebhookSecret, TelegramsRuleForASecretToken) {
  const struct {
    std::string secret;
    bool valid;
  } cases[] = {
      {"", false},
      {"A", true},
      {"AZaz09_-", true},
      {std::string(256, 'x'), true},
      {std::string(257, 'x'), false},
      {"with space", false},
      {"plus+", false},
      {"slash/", false},
      {"padding=", false},
      {"dot.", false},
      {"é", false},
      {std::string("nul\0", 4), false},
  };
  for (const auto& [secret, valid] : cases) {
    EXPECT_EQ(valid_webhook_secret(secret), valid) << secret;
  }
}

// Replicas of different versions must agree during a rolling update, and a webhook set by one
// version must be served by the next: the value for a token never changes.
TEST(WebhookSecret, DerivedFromTheTokenAlwaysTheSame) {
  EXPECT_EQ(derive_webhook_secret("123456:TEST-TOKEN"),
            "hLIui-ijRuPbZ4ExHnk3qzW1QAPL3ujiQMC4YtKqZQE");
  EXPECT_EQ(derive_webhook_secret("987654:SECRET-token_value"),
            "K-CgT66tZFscynMdrvr-J4LweVHcemBfz1cKM6oFzMQ");
  const std::string secret = derive_webhook_secret("123456:TEST-TOKEN");
  EXPECT_TRUE(valid_webhook_secret(secret));
  EXPECT_EQ(secret.find("TEST-TOKEN"), std::string::npos);
}

TEST(WebhookSecret, TheSettingWinsOverTheDerivedOne) {
  Settings settings;
  settings.bot_token = "123456:TEST-TOKEN";
  EXPECT_EQ(webhook_secret(settings), derive_webhook_secret(settings.bot_token));
  settings.webhook_secret = "shared-by-the-fleet";
  EXPECT_EQ(webhook_secret(settings), "shared-by-the-fleet");
}

}  // namespace
}  // namespace app
