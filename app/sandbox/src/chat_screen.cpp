#include "chat_screen.hpp"

#include <utility>

#include <fmt/format.h>

#include "chat_text.hpp"

namespace app::sandbox {

void ChatScreen::refresh() {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines = view_.update(emulator_.messages(chat_id_));
  for (auto it = pending_answers_.begin(); it != pending_answers_.end();) {
    const auto answer = emulator_.callback_answer(*it);
    if (!answer) {
      ++it;
      continue;
    }
    if (answer->text) {
      lines.push_back(fmt::format("{} ({}): {}", kBotPrefix,
                                  answer->show_alert ? "alert" : "notice", *answer->text));
    }
    it = pending_answers_.erase(it);
  }
  terminal_.print(lines);
}

void ChatScreen::record_sent(std::int64_t message_id, const std::string& text) {
  emulator::Message message{
      .message_id = message_id, .chat_id = chat_id_, .sender = emulator::Sender::user};
  message.text = text;
  message.sent_text = text;
  const std::lock_guard lock(mutex_);
  view_.record_sent(std::move(message));
}

void ChatScreen::expect_answer(std::string query_id) {
  const std::lock_guard lock(mutex_);
  pending_answers_.push_back(std::move(query_id));
}

std::optional<NumberedButton> ChatScreen::button(int number) const {
  const std::lock_guard lock(mutex_);
  return view_.button(number);
}

std::optional<emulator::Message> ChatScreen::latest_invoice() const {
  const std::lock_guard lock(mutex_);
  return view_.latest_invoice();
}

}  // namespace app::sandbox
