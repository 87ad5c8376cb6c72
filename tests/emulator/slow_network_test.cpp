// A slow network and slow chats: the round trip every answer pays, and chats whose calls are
// held before they are carried out while other chats' calls go on.

#include "emulator/emulator.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support.hpp"

namespace emulator {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::BotClient;
using testing::EmulatorTest;
using Clock = std::chrono::steady_clock;

constexpr auto kRoundTrip = 200ms;

EmulatorOptions with_latency() {
  EmulatorOptions options;
  options.latency = kRoundTrip;
  return options;
}

class LatencyTest : public EmulatorTest {
protected:
  LatencyTest() : EmulatorTest(with_latency()) {}
};

struct TimedCall {
  std::string what;
  std::string method;
  boost::json::object params;
  unsigned status;
};

TEST_F(LatencyTest, EveryAnswerComesARoundTripLater) {
  emulator_.send_text(kUser, "waiting");
  const TimedCall calls[] = {
      {"getMe", "getMe", {}, 200},
      {"a message", "sendMessage", {{"chat_id", kUser}, {"text", "hi"}}, 200},
      {"a refused call", "sendMessage", {{"chat_id", 99}, {"text", "hi"}}, 400},
      {"an unknown method", "getChat", {}, 404},
      {"a poll with an update waiting", "getUpdates", {{"timeout", 30}}, 200},
  };
  for (const auto& [what, method, params, status] : calls) {
    const auto sent = Clock::now();
    const Answer answer = bot_.call(method, params);
    EXPECT_GE(Clock::now() - sent, kRoundTrip) << what;
    EXPECT_EQ(answer.status, status) << what;
  }
}

TEST_F(LatencyTest, LongPollPaysTheRoundTripAfterItsWait) {
  auto poll = std::async(std::launch::async, [&] {
    BotClient poller(emulator_);
    return poller.call("getUpdates", {{"timeout", 30}});
  });
  ASSERT_TRUE(emulator_.wait_for([&] { return !emulator_.requests("getUpdates").empty(); }));
  const auto written = Clock::now();
  emulator_.send_text(kUser, "hello");
  const Answer answer = poll.get();
  EXPECT_GE(Clock::now() - written, kRoundTrip);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.result().as_array().size(), 1u);
}

// A chat with a bot message and a pressed button, so that every held method has something to
// act on.
struct Chat {
  std::int64_t id = 0;
  std::int64_t message_id = 0;
  std::string query_id;
};

class HeldChatsTest : public EmulatorTest {
protected:
  Chat prepare(std::int64_t chat) {
    emulator_.add_user(User{chat, "User " + std::to_string(chat)});
    const auto keyboard =
        boost::json::parse(R"({"inline_keyboard":[[{"text":"Go","callback_data":"go"}]]})");
    const Answer sent =
        bot_.call("sendMessage", {{"chat_id", chat}, {"text", "Menu"}, {"reply_markup", keyboard}});
    const auto message_id = sent.result().at("message_id").as_int64();
    return Chat{chat, message_id, emulator_.press_button(chat, message_id, "go")};
  }
};

struct HeldMethod {
  std::string method;
  std::function<boost::json::object(const Chat&)> params;
  // Whether the call has been carried out in the chat.
  std::function<bool(const Emulator&, const Chat&)> carried_out;
};

bool has_new_message(const Emulator& emulator, const Chat& chat) {
  return emulator.messages(chat.id).size() == 2;
}

TEST_F(HeldChatsTest, HeldCallsWaitWithoutHoldingUpOtherChats) {
  const HeldMethod methods[] = {
      {"sendMessage",
       [](const Chat& chat) {
         return boost::json::object{{"chat_id", chat.id}, {"text", "More"}};
       },
       has_new_message},
      {"editMessageText",
       [](const Chat& chat) {
         return boost::json::object{
             {"chat_id", chat.id}, {"message_id", chat.message_id}, {"text", "Edited"}};
       },
       [](const Emulator& emulator, const Chat& chat) {
         return emulator.message(chat.id, chat.message_id)->text == "Edited";
       }},
      {"deleteMessage",
       [](const Chat& chat) {
         return boost::json::object{{"chat_id", chat.id}, {"message_id", chat.message_id}};
       },
       [](const Emulator& emulator, const Chat& chat) {
         return emulator.message(chat.id, chat.message_id)->deleted;
       }},
      {"sendInvoice", [](const Chat& chat) { return testing::stars_invoice(chat.id); },
       has_new_message},
      {"answerCallbackQuery",
       [](const Chat& chat) {
         return boost::json::object{{"callback_query_id", chat.query_id}};
       },
       [](const Emulator& emulator, const Chat& chat) {
         return emulator.callback_answer(chat.query_id).has_value();
       }},
  };
  // Held for longer than the test runs; stopping the emulator ends the holds.
  std::vector<std::future<Answer>> held_calls;
  // Declared after them, so that an early return stops the emulator before their futures wait.
  struct StopFirst {
    Emulator& emulator;
    ~StopFirst() { emulator.stop(); }
  } stop_first{emulator_};
  std::int64_t next_chat = 2001;
  for (const auto& row : methods) {
    SCOPED_TRACE(row.method);
    const Chat held = prepare(next_chat++);
    const Chat other = prepare(next_chat++);
    emulator_.hold_chats({held.id}, 10min);

    held_calls.push_back(
        std::async(std::launch::async, [&, method = row.method, params = row.params(held)] {
          BotClient client(emulator_);
          return client.call(method, params);
        }));
    ASSERT_TRUE(emulator_.wait_for([&] { return emulator_.held_calls() == held_calls.size(); }));
    EXPECT_FALSE(row.carried_out(emulator_, held)) << "carried out only when the hold ends";

    const Answer other_answer = bot_.call(row.method, row.params(other));
    EXPECT_TRUE(other_answer.ok()) << other_answer.description();
    EXPECT_TRUE(row.carried_out(emulator_, other));
    EXPECT_EQ(held_calls.back().wait_for(0s), std::future_status::timeout)
        << "the held call is still waiting";
  }
  emulator_.stop();
  for (auto& held_call : held_calls) EXPECT_THROW(held_call.get(), boost::system::system_error);
}

TEST_F(HeldChatsTest, HeldCallIsCarriedOutWhenItsHoldEnds) {
  constexpr auto kHold = 300ms;
  emulator_.hold_chats({kUser}, kHold);
  const auto sent = Clock::now();
  const Answer answer = bot_.call("sendMessage", {{"chat_id", kUser}, {"text", "Late"}});
  EXPECT_GE(Clock::now() - sent, kHold);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(emulator_.last_bot_message(kUser)->text, "Late");

  // A zero hold releases the chat: were the call still held ten minutes, the test would time out.
  emulator_.hold_chats({kUser}, 10min);
  emulator_.hold_chats({kUser}, 0ms);
  EXPECT_TRUE(bot_.call("sendMessage", {{"chat_id", kUser}, {"text", "Prompt"}}).ok());
  EXPECT_EQ(emulator_.held_calls(), 0u);
}

}  // namespace
}  // namespace emulator
