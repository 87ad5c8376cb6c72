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
         before.has_photo == now.has_photo &&
         before.successful_payment == now.successful_payment;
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

  // Deletions first, so that their numbers can go to the messages that replace them.
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    release_numbers(it->second);
    const emulator::Message& gone = it->second.message;
    const std::string_view who = gone.sender == emulator::Sender::bot ? kBotPrefix : user_name_;
    lines.push_back(fmt::format("{} (deleted): {}", who, summary(gone)));
    it = shown_.erase(it);
  }
  for (const auto& message : messages) {
    const auto it = shown_.find(message.message_id);
    if (it != shown_.end() && !same_content(it->second.message, message)) {
      release_numbers(it->second);
    }
  }

  for (const auto& message : messages) {
    auto it = shown_.find(message.message_id);
    if (it == shown_.end()) {
      seen_.insert(message.message_id);
      Shown& shown = shown_[message.message_id];
      shown.message = message;
      if (message.sender == emulator::Sender::bot) {
        render(shown, "", lines);
      } else if (message.successful_payment) {
        // The user's own texts are on their screen already; a payment is Telegram's doing.
        const auto& payment = *message.successful_payment;
        lines.push_back(fmt::format("{}: paid {}", user_name_,
                                    stars(payment.total_amount, payment.currency)));
      }
    } else if (!same_content(it->second.message, message)) {
      it->second.message = message;
      if (message.sender == emulator::Sender::bot) render(it->second, " (edited)", lines);
    }
  }
  return lines;
}

void ChatView::record_sent(emulator::Message message) {
  const std::int64_t id = message.message_id;
  // A look at the chat may have come first, and may even have seen it go.
  if (seen_.insert(id).second) shown_[id] = Shown{std::move(message), {}};
}

void ChatView::render(Shown& shown, const char* mark, std::vector<std::string>& lines) {
  const std::vector<std::string> text = body(shown.message, star_price_);
  lines.push_back(fmt::format("{}{}: {}", kBotPrefix, mark, text.front()));
  for (std::size_t i = 1; i < text.size(); ++i) lines.push_back(fmt::format("{}{}", kIndent, text[i]));
  if (!shown.message.keyboard) return;

  std::optional<int> pay_number;
  for (const auto& row : *shown.message.keyboard) {
    std::string line(kIndent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int number = take_number();
      shown.numbers.push_back(number);
      buttons_[number] = NumberedButton{shown.message.message_id, row[i]};
      if (row[i].pay && !pay_number) pay_number = number;
      if (i > 0) line += "   ";
      line += fmt::format("[#{}] {}", number, button_label(row[i]));
    }
    lines.push_back(std::move(line));
  }
  if (pay_number) {
    lines.push_back(fmt::format("{}(type #{} or pay to pay it)", kIndent, *pay_number));
  }
}

void ChatView::release_numbers(Shown& shown) {
  for (const int number : shown.numbers) buttons_.erase(number);
  shown.numbers.clear();
}

int ChatView::take_number() {
  int number = 1;
  while (buttons_.contains(number)) ++number;
  return number;
}

std::optional<NumberedButton> ChatView::button(int number) const {
  const auto it = buttons_.find(number);
  if (it == buttons_.end()) return std::nullopt;
  return it->second;
}

std::optional<emulator::Message> ChatView::latest_invoice() const {
  for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
    if (it->second.message.invoice) return it->second.message;
  }
  return std::nullopt;
}

}  // namespace app
