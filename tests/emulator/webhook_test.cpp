// Webhook delivery: the secret header, retries after a failure, order within a chat and
// independence between chats, and the settings setWebhook refuses.

#include "emulator/emulator.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "emulator/validation.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::EmulatorTest;
using testing::WebhookReceiver;

// Works for message updates alone: `at` throws on an absent key, so an update of another kind
// raises an error instead of yielding a made-up chat.
std::int64_t chat_of(const WebhookReceiver::Delivery& delivery) {
  return delivery.update.at("message").at("chat").at("id").as_int64();
}

std::string text_of(const WebhookReceiver::Delivery& delivery) {
  return std::string(delivery.update.at("message").at("text").as_string());
}

class WebhookTest : public EmulatorTest {
protected:
  // Retry delays of 10 to 40 ms keep the tests that provoke failed deliveries short.
  WebhookTest()
      : EmulatorTest(EmulatorOptions{.webhook_retry_delay = std::chrono::milliseconds(10),
                                     .webhook_max_retry_delay = std::chrono::milliseconds(40)}) {}

  // Asks the bot API afresh on each call, so it can serve as the polled condition in `wait_for`.
  boost::json::object info() { return bot_.call("getWebhookInfo").result().as_object(); }
};

TEST_F(WebhookTest, DeliversWithTheSecretAndRetriesAfterAFailure) {
  std::atomic<int> attempts = 0;
  WebhookReceiver receiver([&](const auto&) { return ++attempts == 1 ? 500u : 200u; });
  const Answer set =
      bot_.call("setWebhook", {{"url", receiver.url()}, {"secret_token", "s3cret_-X"}});
  ASSERT_TRUE(set.ok()) << set.description();
  EXPECT_EQ(set.description(), "Webhook was set");
  EXPECT_EQ(info().at("url").as_string(), receiver.url());

  emulator_.send_text(kUser, "hello");
  ASSERT_TRUE(
      emulator_.wait_for([&] { return info().at("pending_update_count").as_int64() == 0; }));

  const auto deliveries = receiver.deliveries();
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& delivery : deliveries) {
    EXPECT_EQ(delivery.target, "/hook");
    EXPECT_EQ(delivery.secret_token, "s3cret_-X");
    EXPECT_EQ(text_of(delivery), "hello");
  }
  EXPECT_EQ(deliveries[0].update.at("update_id"), deliveries[1].update.at("update_id"));
  const auto webhook = info();
  EXPECT_NE(webhook.at("last_error_message").as_string().find("500"), std::string::npos);
}

TEST_F(WebhookTest, OneChatInOrderOtherChatsMeanwhile) {
  constexpr std::int64_t kOther = 2002;
  emulator_.add_user(User{kOther, "Bob"});
  std::atomic<bool> other_chat_delivered = false;
  std::atomic<bool> first_delivered = false;
  std::atomic<bool> second_came_too_early = false;
  // The first update of kUser fails until the other chat's update got through: a deliverer
  // that served the chats one at a time would never get there.
  WebhookReceiver receiver([&](const WebhookReceiver::Delivery& delivery) {
    if (chat_of(delivery) == kOther) {
      other_chat_delivered = true;
      return 200u;
    }
    if (text_of(delivery) == "second") {
      if (!first_delivered) second_came_too_early = true;
      return 200u;
    }
    if (!other_chat_delivered) return 503u;
    first_delivered = true;
    return 200u;
  });
  ASSERT_TRUE(bot_.call("setWebhook", {{"url", receiver.url()}}).ok());

  emulator_.send_text(kUser, "first");
  emulator_.send_text(kOther, "other");
  emulator_.send_text(kUser, "second");
  ASSERT_TRUE(
      emulator_.wait_for([&] { return info().at("pending_update_count").as_int64() == 0; }));
  EXPECT_TRUE(first_delivered);
  EXPECT_FALSE(second_came_too_early);
}

TEST_F(WebhookTest, SettingTheSameWebhookAgainKeepsDeliveriesGoing) {
  std::atomic<bool> accept = false;
  WebhookReceiver receiver([&](const auto&) { return accept ? 200u : 500u; });
  ASSERT_TRUE(bot_.call("setWebhook", {{"url", receiver.url()}}).ok());
  emulator_.send_text(kUser, "retried");
  ASSERT_TRUE(emulator_.wait_for([&] { return !receiver.deliveries().empty(); }));

  // While the update is being retried.
  EXPECT_EQ(bot_.call("setWebhook", {{"url", receiver.url()}}).description(),
            "Webhook is already set");
  accept = true;
  ASSERT_TRUE(
      emulator_.wait_for([&] { return info().at("pending_update_count").as_int64() == 0; }));
  EXPECT_EQ(text_of(receiver.deliveries().back()), "retried");
}

TEST_F(WebhookTest, SetWebhookRefusesWhatItCannotDeliverTo) {
  // The last case pairs a plain http loopback address with a token containing a space, so that the
  // token is what gets refused.
  const struct {
    boost::json::object params;
    std::string_view error;
  } cases[] = {
      {{{"url", "https://example.org/hook"}}, texts::kWebhookHttpsOnly},
      {{{"url", "ftp://example.org/hook"}}, texts::kWebhookUrlInvalid},
      {{{"url", "not a url"}}, texts::kWebhookUrlInvalid},
      {{{"url", "http://127.0.0.1:1/hook"}, {"secret_token", "has space"}},
       texts::kSecretTokenInvalid},
  };
  for (const auto& [params, error] : cases) {
    EXPECT_EQ(bot_.call("setWebhook", params).description(), error);
  }
  // A refused call must leave no address behind, not even the one from the last case.
  EXPECT_EQ(info().at("url").as_string(), "");
}

TEST_F(WebhookTest, DropPendingUpdatesForgetsTheQueue) {
  emulator_.send_text(kUser, "old");
  WebhookReceiver receiver;
  ASSERT_TRUE(
      bot_.call("setWebhook", {{"url", receiver.url()}, {"drop_pending_updates", true}}).ok());
  emulator_.send_text(kUser, "new");
  ASSERT_TRUE(emulator_.wait_for([&] { return !receiver.deliveries().empty(); }));
  ASSERT_TRUE(
      emulator_.wait_for([&] { return info().at("pending_update_count").as_int64() == 0; }));
  const auto deliveries = receiver.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(text_of(deliveries[0]), "new");
}

}  // namespace
}  // namespace emulator
