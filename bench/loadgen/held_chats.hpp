#pragma once

// The held-chats scenario: many users open the module's top-up menu (the Stars button) while
// the emulator holds every call to their chats (flood control, a slow data centre), and then
// one more user sends /start. What it measures is how long that user, whose chat nothing
// holds, waits for the bot's answer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.hpp"
#include "user_script.hpp"

namespace loadgen {

struct HeldChatsOptions {
  int held_chats = 150;
  std::chrono::milliseconds hold{6'000};
  std::int64_t first_user_id = 800'001;
  // How long an answer outside the holds may take; answers to held chats get eight holds more.
  std::chrono::milliseconds answer_timeout{10'000};
};

struct HeldChatsResult {
  std::string failure;  // empty when every user got their answer
  // The user outside the held chats: from their /start to the bot's answer.
  std::optional<double> outside_wait_milliseconds;
  // The held users: from the press to the menu on their screen, one sample per answered user.
  std::vector<double> held_wait_milliseconds;
};

// Adds the users, takes the held ones to the payment methods before their chats are held,
// then runs the scenario. `bot_running` is asked now and then, so that a bot that died ends it
// at once.
HeldChatsResult run_held_chats(emulator::Emulator& emulator, const ScreenLabels& labels,
                               const HeldChatsOptions& options,
                               const std::function<bool()>& bot_running);

}  // namespace loadgen
