#include "web_chats.hpp"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "chat_text.hpp"
#include "payment.hpp"

namespace app::sandbox {

namespace json = boost::json;

namespace {

json::array buttons_json(const emulator::InlineKeyboard& keyboard) {
  json::array rows;
  for (const auto& row : keyboard) {
    json::array buttons;
    for (const auto& button : row) {
      json::object item{{"text", button.text}, {"kind", button.kind}, {"pay", button.pay}};
      if (button.callback_data) item["data"] = *button.callback_data;
      if (button.url) item["url"] = *button.url;
      buttons.push_back(std::move(item));
    }
    rows.push_back(std::move(buttons));
  }
  return rows;
}

json::object message_json(const emulator::Message& message) {
  json::object item{{"id", message.message_id},
                    {"from", message.sender == emulator::Sender::bot ? "bot" : "user"},
                    {"date", message.date},
                    {"edited", message.edit_date.has_value()}};
  if (message.text) item["text"] = *message.text;
  if (message.has_photo) item["photo"] = true;
  if (message.invoice) {
    const emulator::Invoice& invoice = *message.invoice;
    item["invoice"] = json::object{{"title", invoice.title},
                                   {"description", invoice.description},
                                   {"price", stars(invoice.total_amount, invoice.currency)},
                                   {"amount", invoice.total_amount},
                                   {"currency", invoice.currency},
                                   {"paid", message.paid}};
  }
  if (message.successful_payment) {
    const auto& payment = *message.successful_payment;
    item["payment"] = stars(payment.total_amount, payment.currency);
  }
  if (message.refunded_payment) {
    const auto& refund = *message.refunded_payment;
    item["refund"] = stars(refund.total_amount, refund.currency);
  }
  if (message.keyboard) item["buttons"] = buttons_json(*message.keyboard);
  return item;
}

// The tab-separated lines of `stars-bot payments`, as objects.
json::array payments_json(const std::string& lines) {
  json::array payments;
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (fields.size() != 5) continue;
    payments.push_back(json::object{{"id", fields[0]},
                                    {"user", fields[1]},
                                    {"amount", fields[2]},
                                    {"system", fields[3]},
                                    {"time", fields[4]}});
  }
  return payments;
}

}  // namespace

WebChats::WebChats(emulator::Emulator& emulator, const Settings& settings,
                   std::vector<WebUser> users)
    : emulator_(emulator), settings_(settings), users_(std::move(users)),
      star_price_(star_price(settings.config.RUB_TO_XTR)) {}

json::object WebChats::chat(std::int64_t user_id) const {
  require_user(user_id);
  json::array messages;
  for (const auto& message : emulator_.messages(user_id)) messages.push_back(message_json(message));
  return {{"user", user_id}, {"messages", std::move(messages)}};
}

json::object WebChats::panel(std::int64_t user_id) const {
  require_user(user_id);
  json::object panel;
  std::ostringstream out;
  std::ostringstream err;
  // The operator commands, as `stars-bot balance` and `stars-bot payments` print them; the
  // database does not exist until the bot has made it.
  try {
    if (print_balance(settings_, user_id, out, err) == kExitOk) {
      panel["balance"] = trimmed(out.str());
    } else {
      panel["balance"] = nullptr;
    }
    std::ostringstream payments;
    print_payments(settings_, std::nullopt, payments, err);
    panel["payments"] = payments_json(payments.str());
  } catch (const std::exception& error) {
    panel["balance"] = nullptr;
    panel["payments"] = json::array();
    panel["error"] = error.what();
  }
  return panel;
}

json::object WebChats::about() const {
  json::array users;
  for (const auto& user : users_)
    users.push_back(json::object{{"id", user.id}, {"name", user.name}});
  return {{"users", std::move(users)}, {"star_price", star_price_}};
}

void WebChats::send_text(std::int64_t user_id, const std::string& text) {
  require_user(user_id);
  try {
    emulator_.send_text(user_id, text);
  } catch (const std::invalid_argument& refused) {
    throw WebRequestError(fmt::format("Не отправлено: {}", refused.what()));
  }
}

json::object WebChats::press(std::int64_t user_id, std::int64_t message_id,
                             const std::string& data) {
  require_user(user_id);
  std::string query_id;
  try {
    query_id = emulator_.press_button(user_id, message_id, data);
  } catch (const std::invalid_argument&) {  // the emulator's words name its message ids
    throw WebRequestError("Этой кнопки больше нет: сообщение изменилось или удалено.");
  }
  // Telegram shows the answer as a notice over the chat, or an alert; a bot answers at once.
  std::optional<emulator::CallbackAnswer> answer;
  emulator_.wait_for(
      [&] {
        answer = emulator_.callback_answer(query_id);
        return answer.has_value();
      },
      std::chrono::seconds(3));
  json::object result;
  if (answer && answer->text) {
    result["text"] = *answer->text;
    result["alert"] = answer->show_alert;
  }
  return result;
}

json::object WebChats::pay(std::int64_t user_id, std::int64_t message_id) {
  require_user(user_id);
  const PaymentOutcome outcome = pay_invoice(emulator_, user_id, message_id);
  return {{"paid", outcome.kind == PaymentOutcome::Kind::paid},
          {"outcome", to_string(outcome.kind)},
          {"text", outcome.text}};
}

void WebChats::require_user(std::int64_t user_id) const {
  const bool known = std::any_of(users_.begin(), users_.end(),
                                 [&](const WebUser& user) { return user.id == user_id; });
  if (!known) throw WebRequestError(fmt::format("No user {} in this sandbox", user_id));
}

}  // namespace app::sandbox
