#include "app/sandbox/chat_view.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "chat_text.hpp"

namespace app {

namespace {

using sandbox::kBotPrefix;
using sandbox::split_lines;
using sandbox::stars;

constexpr std::string_view kIndent = "     ";  // under the text after "bot: "

// What a message shows, as compared between two looks at the chat.
bool same_content(const emulator::Message& before, const emulator::Message& now) {
  return before.text == now.text && before.invoice == now.invoice &&
         before.keyboard == now.keyboard && before.reply_markup == now.reply_markup &&
         before.has_photo == now.has_photo && before.successful_payment == now.successful_payment;
}

// The message's first line, to say which one went.
std::string summary(const emulator::Message& message) {
  if (message.invoice) return fmt::format("invoice «{}»", message.invoice->title);
  if (message.text) return split_lines(*message.text).front();
  if (message.has_photo) return "[photo]";
  return "(empty message)";
}

std::vector<std::string> body(const emulator::Message& message, const std::string& star_price) {
  std::vector<std::string> lines;
  if (message.invoice) {
    const emulator::Invoice& invoice = *message.invoice;
    lines.push_back(fmt::format("🧾 Invoice: {}", invoice.title));
    for (auto& line : split_lines(invoice.description)) lines.push_back(std::move(line));
    std::string price = fmt::format("Price: {}", stars(invoice.total_amount, invoice.currency));
    if (invoice.currency == "XTR" && !star_price.empty()) {
      price += fmt::format(" ({} per ⭐)", star_price);
    }
    lines.push_back(std::move(price));
  }
  if (message.has_photo) lines.emplace_back("[photo]");
  if (message.text) {
    for (auto& line : split_lines(*message.text)) lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.emplace_back("(empty message)");
  return lines;
}

std::string button_label(const emulator::InlineButton& button) {
  if (button.pay || button.callback_data) return button.text;
  if (button.url) return fmt::format("{} → {}", button.text, *button.url);
  return fmt::format("{} ({})", button.text, button.kind);
}

}  // namespace

std::vector<std::string> ChatView::update(const std::vector<emulator::Message>& messages) {
  std::vector<std::string> lines;
  std::set<std::int64_t> present;
  for (const auto& message : messages) present.insert(message.message_id);

  for (auto it = shown_.begin(); it != shown_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    const emulator::Message& gone = it->second;
    const std::string_view who = gone.sender == emulator::Sender::bot ? kBotPrefix : user_name_;
    lines.push_back(fmt::format("{} (deleted): {}", who, summary(gone)));
    it = shown_.erase(it);
  }

  std::optional<std::int64_t> numbered;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->sender == emulator::Sender::bot && it->keyboard && !it->keyboard->empty()) {
      numbered = it->message_id;
      break;
    }
  }
  const std::optional<std::int64_t> previous = std::exchange(numbered_, numbered);

  bool numbered_printed = false;
  for (const auto& message : messages) {
    const auto it = shown_.find(message.message_id);
    const char* mark = nullptr;
    if (it == shown_.end()) {
      seen_.insert(message.message_id);
      shown_[message.message_id] = message;
      mark = "";
      if (message.sender == emulator::Sender::user && message.successful_payment) {
        // The user's own texts are on their screen already; a payment is Telegram's doing.
        const auto& payment = *message.successful_payment;
        lines.push_back(
            fmt::format("{}: paid {}", user_name_, stars(payment.total_amount, payment.currency)));
      }
    } else if (!same_content(it->second, message)) {
      it->second = message;
      mark = " (edited)";
    }
    if (mark == nullptr || message.sender != emulator::Sender::bot) continue;
    render(message, mark, lines);
    if (numbered == message.message_id) numbered_printed = true;
  }
  // The numbers went back to a message printed before: its buttons again, with them.
  if (numbered && !numbered_printed && numbered != previous) {
    const emulator::Message& holder = shown_.at(*numbered);
    lines.push_back(fmt::format("{}(the numbers are for «{}» again:)", kIndent, summary(holder)));
    keyboard_lines(holder, lines);
  }
  return lines;
}

void ChatView::record_sent(emulator::Message message) {
  const std::int64_t id = message.message_id;
  // A look at the chat may have come first, and may even have seen it go.
  if (seen_.insert(id).second) shown_[id] = std::move(message);
}

void ChatView::render(const emulator::Message& message, const char* mark,
                      std::vector<std::string>& lines) const {
  const std::vector<std::string> text = body(message, star_price_);
  lines.push_back(fmt::format("{}{}: {}", kBotPrefix, mark, text.front()));
  for (std::size_t i = 1; i < text.size(); ++i)
    lines.push_back(fmt::format("{}{}", kIndent, text[i]));
  keyboard_lines(message, lines);
}

void ChatView::keyboard_lines(const emulator::Message& message,
                              std::vector<std::string>& lines) const {
  if (!message.keyboard) return;
  const bool numbered = numbered_ == message.message_id;
  int number = 0;
  std::optional<int> pay_number;
  for (const auto& row : *message.keyboard) {
    std::string line(kIndent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      ++number;
      if (row[i].pay && !pay_number) pay_number = number;
      if (i > 0) line += "   ";
      line += numbered ? fmt::format("[#{}] {}", number, button_label(row[i]))
                       : fmt::format("[{}]", button_label(row[i]));
    }
    lines.push_back(std::move(line));
  }
  if (numbered && pay_number) {
    lines.push_back(fmt::format("{}(type #{} or pay to pay it)", kIndent, *pay_number));
  }
}

std::optional<NumberedButton> ChatView::button(int number) const {
  if (!numbered_ || number < 1) return std::nullopt;
  const emulator::Message& holder = shown_.at(*numbered_);
  int count = 0;
  for (const auto& row : *holder.keyboard) {
    for (const auto& button : row) {
      if (++count == number) return NumberedButton{holder.message_id, button};
    }
  }
  return std::nullopt;
}

std::optional<emulator::Message> ChatView::latest_invoice() const {
  for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
    if (it->second.invoice) return it->second;
  }
  return std::nullopt;
}

}  // namespace app
