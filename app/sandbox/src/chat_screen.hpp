#pragma once

// The user's chat on the terminal: what the emulator has, printed as it changes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/sandbox/chat_view.hpp"
#include "emulator/emulator.hpp"
#include "terminal.hpp"

namespace app::sandbox {

class ChatScreen {
public:
  ChatScreen(emulator::Emulator& emulator, Terminal& terminal, std::int64_t chat_id,
             std::string user_name, std::string star_price)
      : emulator_(emulator), terminal_(terminal), chat_id_(chat_id),
        view_(std::move(user_name), std::move(star_price)) {}

  // Prints what changed since the last call, and the bot's answers to pressed buttons that
  // carry a text. The commands refresh too; the lock spans the look at the chat, so that an
  // older look never lands after a newer one.
  void refresh();

  void record_sent(std::int64_t message_id, const std::string& text);
  void expect_answer(std::string query_id);

  [[nodiscard]] std::optional<NumberedButton> button(int number) const;
  [[nodiscard]] std::optional<emulator::Message> latest_invoice() const;

private:
  emulator::Emulator& emulator_;
  Terminal& terminal_;
  std::int64_t chat_id_;
  mutable std::mutex mutex_;
  ChatView view_;
  std::vector<std::string> pending_answers_;
};

}  // namespace app::sandbox
