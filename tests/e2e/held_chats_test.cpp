// Many chats whose calls Telegram holds back (flood control, a slow data centre), more than a
// connection pool of the usual size: a user outside them is answered at once, not after the
// holds, as the bot's defaults stand.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeldChats = 300;
constexpr auto kHold = 5s;
// Far below the hold the outside user would wait behind, far above a round trip.
constexpr auto kAnsweredAtOnce = 2s;

class HeldChatsTest : public BotTest {};

TEST_F(HeldChatsTest, AUserOutsideThreeHundredHeldChatsIsAnsweredAtOnce) {
  std::vector<std::int64_t> held;
  for (std::int64_t user = 600'001; user <= 600'000 + kHeldChats; ++user) {
    add_user(user);
    held.push_back(user);
  }
  constexpr std::int64_t kOutside = 609'999;
  add_user(kOutside);
  start_bot();
  emulator_.hold_chats(held, kHold);
  for (const std::int64_t user : held) emulator_.send_text(user, "/start");
  // Every held chat's answer at Telegram's door, or as many as the bot lets through: a pool of
  // fewer connections keeps the rest waiting for one.
  (void)emulator_.wait_for([&] { return emulator_.held_calls() == kHeldChats; }, kHold / 2);

  const auto sent = Clock::now();
  const emulator::Message screen = start(kOutside);
  const auto waited = Clock::now() - sent;
  EXPECT_LT(waited, kAnsweredAtOnce)
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_TRUE(screen.text && screen.text->starts_with(kWelcome));
  // The held ones are answered too, once Telegram lets their calls through.
  for (const std::int64_t user : held) next_bot_message(user);
}

}  // namespace
}  // namespace e2e
