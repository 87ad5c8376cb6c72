#include "app/webhook_commands.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

using framework::types::WebhookInfo;

TEST(WebhookInfoText, EveryFieldTelegramGaveOneALine) {
  const WebhookInfo info{.url = "https://bot.example.org/hook",
                         .pending_update_count = 12,
                         .ip_address = "203.0.113.7",
                         .last_error_date = 1717000000,
                         .last_error_message = "Wrong response from the webhook: 401 Unauthorized",
                         .max_connections = 40,
                         .allowed_updates = std::vector<std::string>{"message", "callback_query"}};
  EXPECT_EQ(
      format_webhook_info(info),
      "url: https://bot.example.org/hook\n"
      "pending_update_count: 12\n"
      "last_error: 2024-05-29 16:26:40 UTC: Wrong response from the webhook: 401 Unauthorized\n"
      "max_connections: 40\n"
      "ip_address: 203.0.113.7\n"
      "allowed_updates: message, callback_query\n");
}

TEST(WebhookInfoText, WhatTelegramLeftOutIsSaid) {
  EXPECT_EQ(format_webhook_info(WebhookInfo{.pending_update_count = 3}),
            "url: none (no webhook is set: the updates wait for getUpdates)\n"
            "pending_update_count: 3\n"
            "last_error: none\n"
            "max_connections: none\n"
            "ip_address: none\n");
  EXPECT_EQ(format_webhook_info(WebhookInfo{.url = "https://a.example/h",
                                            .last_synchronization_error_date = 0,
                                            .max_connections = 100}),
            "url: https://a.example/h\n"
            "pending_update_count: 0\n"
            "last_error: none\n"
            "last_synchronization_error: 1970-01-01 00:00:00 UTC\n"
            "max_connections: 100\n"
            "ip_address: none\n"
            "allowed_updates: Telegram's default\n");
}

}  // namespace
}  // namespace app
