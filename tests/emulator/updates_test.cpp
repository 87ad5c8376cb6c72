// What users do reaching the bot: getUpdates (long polls, offsets, conflicts), button presses,
// raw updates, and the waiting helpers tests rely on.

#include "emulator/emulator.hpp"

#include <future>
#include <limits>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "emulator/validation.hpp"
#include "support.hpp"

namespace emulator {
namespace {

using testing::Answer;
using testing::BotClient;
using testing::EmulatorTest;

// Adds a way to wait for an open long poll, so tests act at a known moment instead of sleeping.
class UpdatesTest : public EmulatorTest {
protected:
  // Waits until the emulator holds `count` getUpdates calls, the last one still unanswered.
  bool poll_is_waiting(std::size_t count) {
    // `count` covers the getUpdates calls of the whole test, answered ones included. The size is
    // compared first, so for a count of one or more back() is not reached on an empty list.
    return emulator_.wait_for([&] {
      const auto polls = emulator_.requests("getUpdates");
      return polls.size() == count && !polls.back().answered;
    });
  }
};

TEST_F(UpdatesTest, LongPollReturnsAsSoonAsTheUserWrites) {
  auto poll = std::async(std::launch::async, [&] {
    // The call blocks until an update comes, so it runs on its own thread with its own client;
    // bot_ has a single connection and no locking.
    BotClient poller(emulator_);
    return poller.call("getUpdates", {{"timeout", 30}});
  });
  // Without this wait the text could be queued before the poll arrives, and the test would pass
  // without a waiting poll ever being woken.
  ASSERT_TRUE(poll_is_waiting(1));
  emulator_.send_text(kUser, "/start");

  const Answer answer = poll.get();
  ASSERT_TRUE(answer.ok());
  const auto& updates = answer.result().as_array();
  ASSERT_EQ(updates.size(), 1u);
  const auto& message = updates[0].at("message");
  EXPECT_EQ(message.at("text").as_string(), "/start");
  EXPECT_EQ(message.at("chat").at("id").as_int64(), kUser);
  EXPECT_EQ(message.at("from").at("username").as_string(), "alice");
  // The emulator has to mark the command itself, as the test sends plain text.
  EXPECT_EQ(message.at("entities").at(0).at("type").as_string(), "bot_command");
}

// With n as the first id, the three texts take n, n+1 and n+2, and the steps below shrink that
// queue bit by bit.
TEST_F(UpdatesTest, OffsetConfirmsEarlierUpdatesAndLimitCaps) {
  for (const char* text : {"one", "two", "three"}) emulator_.send_text(kUser, text);
  const auto all = poll();
  ASSERT_EQ(all.size(), 3u);
  const std::int64_t first = all[0].at("update_id").as_int64();
  EXPECT_EQ(all[1].at("update_id").as_int64(), first + 1);
  EXPECT_EQ(poll().size(), 3u) << "without an offset nothing is confirmed";

  // Asking from n+1 confirms n, so "one" is gone and "two" and "three" remain.
  const auto rest = poll(first + 1);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].at("message").at("text").as_string(), "two");

  // Two updates are pending and the limit cuts the answer to one. No offset is sent, so both stay
  // queued.
  const Answer limited = bot_.call("getUpdates", {{"limit", 1}});
  EXPECT_EQ(limited.result().as_array().size(), 1u);

  // Counted from the end: of n+1 and n+2 the offset -1 keeps n+2.
  EXPECT_EQ(poll(-1).size(), 1u) << "a negative offset keeps only the last updates";
  // One past the last id confirms everything, which leaves the queue empty.
  EXPECT_TRUE(poll(first + 3).empty());
  emulator_.send_text(kUser, "four");
  // Numbering goes on at n+3 after the queue was emptied; a restart would make a bot's stored
  // offset skip new updates.
  EXPECT_EQ(poll().at(0).at("update_id").as_int64(), first + 3);
}

TEST_F(UpdatesTest, TheMostNegativeOffsetKeepsEveryUpdate) {
  // -2^63 has no positive counterpart in 64 bits: the count to keep is taken without negating
  // it as a signed number (undefined behaviour, which the sanitizer build stops at).
  for (const char* text : {"one", "two"}) emulator_.send_text(kUser, text);
  // These two values sit on either side of the limit: the first asks to keep 2^63 updates, the
  // second 2^63-1, the largest count a signed 64-bit number holds. Both exceed the two queued, so
  // nothing is dropped.
  EXPECT_EQ(poll(std::numeric_limits<std::int64_t>::min()).size(), 2u);
  EXPECT_EQ(poll(std::numeric_limits<std::int64_t>::min() + 1).size(), 2u);
}

TEST_F(UpdatesTest, SecondPollTerminatesTheWaitingOne) {
  auto first = std::async(std::launch::async, [&] {
    BotClient poller(emulator_);
    return poller.call("getUpdates", {{"timeout", 30}});
  });
  // The first poll must be waiting before the second starts, otherwise thread scheduling would
  // decide which of them is terminated.
  ASSERT_TRUE(poll_is_waiting(1));
  auto second = std::async(std::launch::async, [&] {
    BotClient poller(emulator_);
    return poller.call("getUpdates", {{"timeout", 30}});
  });

  // Returns long before the 30 seconds are up, because the arrival of the second poll ends the
  // first with a conflict.
  const Answer terminated = first.get();
  EXPECT_EQ(terminated.status, 409u);
  EXPECT_EQ(terminated.description(), texts::kPollConflict);

  // Two calls are now on record and the later one is unanswered, so the text sent next can only go
  // to the second poll.
  ASSERT_TRUE(poll_is_waiting(2));
  emulator_.send_text(kUser, "hi");
  const Answer winner = second.get();
  ASSERT_TRUE(winner.ok());
  EXPECT_EQ(winner.result().as_array().size(), 1u);
}

TEST_F(UpdatesTest, WebhookAndGetUpdatesExcludeEachOther) {
  // Answering 500 refuses the delivery, which keeps the update pending for the later poll.
  testing::WebhookReceiver receiver([](const auto&) { return 500u; });
  ASSERT_TRUE(bot_.call("setWebhook", {{"url", receiver.url()}}).ok());
  const Answer conflict = bot_.call("getUpdates");
  EXPECT_EQ(conflict.status, 409u);
  // A second poll is refused with 409 as well, so the description is what tells the two conflicts
  // apart.
  EXPECT_EQ(conflict.description(), texts::kWebhookActive);

  // The webhook never accepts this update; once it is deleted, polling gets it.
  emulator_.send_text(kUser, "undelivered");
  const Answer deleted = bot_.call("deleteWebhook");
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(deleted.description(), "Webhook was deleted");
  const auto updates = poll();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("message").at("text").as_string(), "undelivered");
}

TEST_F(UpdatesTest, DeliveryStatsCountEveryHandOutUntilConfirmed) {
  emulator_.send_text(kUser, "one");
  emulator_.send_text(kUser, "two");
  EXPECT_EQ(emulator_.delivery_stats().deliveries, 0u) << "queued is not handed out";
  // Hands out "one" and "two" without confirming them, so the poll after it hands out both again:
  // four deliveries so far.
  const std::int64_t first = poll().at(0).at("update_id").as_int64();
  poll();
  // The prepared failure answers the next getUpdates in place of the updates, so the count stays
  // at four.
  emulator_.fail_next("getUpdates", 502, "Bad Gateway");
  EXPECT_EQ(bot_.call("getUpdates").status, 502u);

  emulator_.send_text(kUser, "three");
  // The offset confirms the first two and hands out "three", the fifth delivery. The poll after it
  // confirms that one and hands out nothing.
  EXPECT_EQ(poll(first + 2).size(), 1u);
  EXPECT_TRUE(poll(first + 3).empty());

  const DeliveryStats stats = emulator_.delivery_stats();
  EXPECT_EQ(stats.updates, 3u);
  EXPECT_EQ(stats.deliveries, 5u) << "two updates twice, the third once; the failed call none";
}

TEST_F(UpdatesTest, AllowedUpdatesAreRememberedUntilChanged) {
  ASSERT_TRUE(
      bot_.call("getUpdates", {{"allowed_updates", boost::json::array{"callback_query"}}}).ok());
  const auto keyboard_id = bot_sends(
      "Pick",
      {{"reply_markup",
        boost::json::parse(R"({"inline_keyboard":[[{"text":"A","callback_data":"a"}]]})")}});
  emulator_.send_text(kUser, "ignored");
  emulator_.press_button(kUser, keyboard_id, "a");
  auto updates = poll();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].as_object().contains("callback_query"));

  // An empty list goes back to every ordinary update.
  ASSERT_TRUE(bot_.call("getUpdates", {{"allowed_updates", boost::json::array{}}}).ok());
  emulator_.send_text(kUser, "seen");
  updates = poll();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].at("message").at("text").as_string(), "seen");
}

TEST_F(UpdatesTest, PressingAButtonSendsACallbackQueryWithTheMessage) {
  const auto id =
      bot_sends("Pick an amount", {{"reply_markup", boost::json::parse(R"({"inline_keyboard":[
                                [{"text":"100","callback_data":"amount:100"}],
                                [{"text":"Site","url":"https://example.org"}]]})")}});
  const std::string query_id = emulator_.press_button(kUser, id, "amount:100");

  const auto updates = poll();
  ASSERT_EQ(updates.size(), 1u);
  const auto& query = updates[0].at("callback_query");
  EXPECT_EQ(query.at("id").as_string(), query_id);
  EXPECT_EQ(query.at("data").as_string(), "amount:100");
  EXPECT_EQ(query.at("from").at("id").as_int64(), kUser);
  EXPECT_EQ(query.at("message").at("message_id").as_int64(), id);
  EXPECT_EQ(query.at("message").at("text").as_string(), "Pick an amount");
  EXPECT_FALSE(query.at("chat_instance").as_string().empty());

  EXPECT_THROW(emulator_.press_button(kUser, id, "amount:500"), std::invalid_argument);
  EXPECT_THROW(emulator_.press_button(kUser, 999, "amount:100"), std::invalid_argument);

  const Answer answered =
      bot_.call("answerCallbackQuery",
                {{"callback_query_id", query_id}, {"text", "Done"}, {"show_alert", true}});
  ASSERT_TRUE(answered.ok());
  const auto answer = emulator_.callback_answer(query_id);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->text, "Done");
  EXPECT_TRUE(answer->show_alert);
  EXPECT_EQ(bot_.call("answerCallbackQuery", {{"callback_query_id", query_id}}).description(),
            texts::kQueryTooOld);
  EXPECT_EQ(bot_.call("answerCallbackQuery", {{"callback_query_id", "42"}}).description(),
            texts::kQueryTooOld);
}

TEST_F(UpdatesTest, RawUpdatesPassAsGivenWithTheirOwnUpdateId) {
  emulator_.send_text(kUser, "before");
  // The chat is a string where an object belongs, which lets a test feed a bot malformed updates
  // that the typed helpers would not produce.
  emulator_.inject_raw_update(R"({"update_id": 1, "message": {"chat": "not an object"}})");
  emulator_.send_text(kUser, "after");
  const auto updates = poll();
  ASSERT_EQ(updates.size(), 3u);
  // The raw update has to take the next number after "before", so that offsets keep working across
  // it.
  EXPECT_EQ(updates[1].at("update_id").as_int64(), updates[0].at("update_id").as_int64() + 1);
  EXPECT_EQ(updates[1].at("message").at("chat").as_string(), "not an object");
  EXPECT_EQ(updates[2].at("message").at("text").as_string(), "after");
  // Valid JSON, but an array has no place for an update_id.
  EXPECT_THROW(emulator_.inject_raw_update("[1, 2]"), std::invalid_argument);
}

TEST_F(UpdatesTest, AGroupsMessagesAndPressesComeFromTheMemberWhoActs) {
  constexpr std::int64_t kGroup = -100777;
  emulator_.add_group(kGroup, "Друзья");
  emulator_.send_group_text(kGroup, kUser, "/start");
  const Answer sent = bot_.call(
      "sendMessage",
      {{"chat_id", kGroup},
       {"text", "Pick"},
       {"reply_markup",
        boost::json::parse(R"({"inline_keyboard":[[{"text":"1","callback_data":"one"}]]})")}});
  ASSERT_TRUE(sent.ok()) << sent.description();
  EXPECT_EQ(sent.result().at("chat").at("type").as_string(), "supergroup");
  const std::int64_t pick = sent.result().at("message_id").as_int64();
  emulator_.press_group_button(kGroup, kUser, pick, "one");

  const auto updates = poll();
  ASSERT_EQ(updates.size(), 2u);
  const auto& message = updates[0].at("message");
  EXPECT_EQ(message.at("chat").at("id").as_int64(), kGroup);
  EXPECT_EQ(message.at("chat").at("type").as_string(), "supergroup");
  EXPECT_EQ(message.at("chat").at("title").as_string(), "Друзья");
  EXPECT_EQ(message.at("from").at("id").as_int64(), kUser);
  const auto& query = updates[1].at("callback_query");
  EXPECT_EQ(query.at("from").at("id").as_int64(), kUser);
  EXPECT_EQ(query.at("message").at("chat").at("id").as_int64(), kGroup);
  EXPECT_EQ(query.at("message").at("from").at("is_bot").as_bool(), true);

  EXPECT_EQ(emulator_.messages(kGroup).size(), 2u);
  EXPECT_EQ(emulator_.messages(kUser).size(), 0u) << "the private chat is another chat";
  EXPECT_THROW(emulator_.send_group_text(-1, kUser, "hi"), std::invalid_argument)
      << "no such group";
  EXPECT_THROW(emulator_.send_group_text(kGroup, 4242, "hi"), std::invalid_argument)
      << "no such user";
  EXPECT_THROW(emulator_.add_group(5, "positive"), std::invalid_argument);
}

TEST_F(UpdatesTest, UsersMustBeAddedBeforeTheyAct) {
  EXPECT_THROW(emulator_.send_text(4242, "hi"), std::invalid_argument);
  emulator_.add_user(User{4242, "Bob"});
  // A chat's first message gets id 1.
  EXPECT_EQ(emulator_.send_text(4242, "hi"), 1) << "message ids count per chat";
  const auto photo = emulator_.send_photo(4242);
  const auto updates = poll();
  ASSERT_EQ(updates.size(), 2u);
  // A photo message has no text field at all, so a bot that reads it unchecked fails on this
  // update.
  EXPECT_FALSE(updates[1].at("message").as_object().contains("text"));
  EXPECT_FALSE(updates[1].at("message").at("photo").as_array().empty());
  EXPECT_TRUE(emulator_.message(4242, photo)->has_photo);
}

TEST_F(UpdatesTest, UsersWriteUtf8Only) {
  // As Telegram's clients do: one such text would make every getUpdates answer that carries it
  // something no JSON parser reads.
  EXPECT_THROW(emulator_.send_text(kUser, "caf\xe9"), std::invalid_argument);
  // An overlong encoding of U+0000, which UTF-8 forbids.
  EXPECT_THROW(emulator_.send_photo(kUser, "\xc0\x80"), std::invalid_argument);
  // The byte FF occurs nowhere in UTF-8. Names are checked too, since they travel in the sender of
  // each message.
  EXPECT_THROW(emulator_.add_user(User{4343, "\xff"}), std::invalid_argument);
  emulator_.send_text(kUser, "café");
  const auto updates = poll();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].at("message").at("text").as_string(), "café");
  // The first id is still free, so the refused calls left neither a message nor a gap in the
  // numbering.
  EXPECT_EQ(updates[0].at("message").at("message_id").as_int64(), 1) << "nothing else was sent";
}

TEST_F(UpdatesTest, WaitForBotMessageReturnsEachMessageOnce) {
  // Sent from another thread, so the waits below may start before or after either message exists;
  // the result must be the same.
  auto replies = std::async(std::launch::async, [&] {
    BotClient bot(emulator_);
    bot.call("sendMessage", {{"chat_id", kUser}, {"text", "first"}});
    bot.call("sendMessage", {{"chat_id", kUser}, {"text", "second"}});
  });
  // Each wait takes the oldest bot message not yet returned, so "first" comes first even when both
  // are already there.
  const auto first = emulator_.wait_for_bot_message(kUser);
  const auto second = emulator_.wait_for_bot_message(kUser);
  replies.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, "first");
  EXPECT_EQ(second->text, "second");
  EXPECT_EQ(emulator_.last_bot_message(kUser)->text, "second");
  // Both messages have been returned, so this wait runs its 50 ms and comes back empty instead of
  // repeating "second".
  EXPECT_FALSE(emulator_.wait_for_bot_message(kUser, std::chrono::milliseconds(50)).has_value());
}

}  // namespace
}  // namespace emulator
