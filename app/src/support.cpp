#include "app/support.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/host_screens.hpp"
#include "framework/bot.hpp"
#include "framework/command.hpp"
#include "framework/errors.hpp"
#include "framework/fsm_context.hpp"
#include "framework/magic_filter.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace {

using framework::types::Message;
using framework::types::User;

// Telegram's limit on a message's text, in UTF-16 code units.
constexpr std::size_t kMaxMessageLength = 4096;

// Counts from the lead bytes without decoding, so the input has to be valid UTF-8. The two bytes
// of "é" give 1, the three of "₽" give 1, and the four of "🛟" give 2.
std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (const char c : utf8) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) ++units;  // a code point starts here
    if (byte >= 0xF0) ++units;           // and lies above U+FFFF: a surrogate pair
  }
  return units;
}

// Expects the payments oldest first and copies the tail in reverse: if kPaymentsShown were 3,
// payments 1 to 5 would give 5, 4, 3. Taking the smaller of the two counts keeps the end iterator
// in range for shorter and empty lists.
std::vector<host::PaymentRecord> newest_first(const std::vector<host::PaymentRecord>& payments) {
  const std::size_t shown = std::min(payments.size(), kPaymentsShown);
  return {payments.rbegin(), payments.rbegin() + static_cast<std::ptrdiff_t>(shown)};
}

// In a private chat the chat's id equals the user's id, so the fallback still finds the user's
// payments when the message names no sender.
User sender_of(const Message& message) {
  if (message.from_user) return *message.from_user;
  return User{.id = message.chat.id, .first_name = message.chat.first_name.value_or("")};
}

// The handlers take the shared_ptr by value, so a suspended coroutine keeps this object alive
// until it finishes.
struct Support {
  std::shared_ptr<host::Database> database;
  host::Logger logger;
  SupportDesk desk;
};

boost::asio::awaitable<void> on_paysupport(std::shared_ptr<Support> support, const Message& message,
                                           framework::FSMContext& state) {
  const User user = sender_of(message);
  const std::vector<host::PaymentRecord> payments =
      co_await support->database->list_payments(user.id);
  std::string text =
      fmt::format("{}\n\n{}", support->desk.paysupport_text, recent_payments_text(payments));
  const auto& contact = support->desk.support_contact;
  if (support->desk.support_chat_id) {
    // The next text message is the question, on whichever replica it arrives.
    co_await state.set_state(SupportState::writing_question);
    text += fmt::format("\n\n{}", kAskQuestionText);
    if (contact) text += fmt::format("\n{}{}", kOrWriteToContactText, *contact);
  } else if (contact) {
    text += fmt::format("\n\n{}{}", kWriteToContactText, *contact);
  }
  co_await message.answer(std::move(text));
}

boost::asio::awaitable<void> on_terms(std::shared_ptr<Support> support, const Message& message) {
  co_await message.answer(support->desk.terms_text);
}

// Passes the question on with one sendMessage rather than forwardMessage: the support chat gets
// the user's id and payment references in the same message as the question, and a user whose
// privacy settings hide them in forwards is still named.
boost::asio::awaitable<void> on_question(std::shared_ptr<Support> support, const Message& message,
                                         framework::FSMContext& state) {
  const User user = sender_of(message);
  const std::vector<host::PaymentRecord> payments =
      co_await support->database->list_payments(user.id);
  const std::string heading = question_heading(user, payments);
  const std::string& question = *message.text;
  std::vector<std::string> parts;
  if (utf16_length(heading) + 2 + utf16_length(question) <= kMaxMessageLength) {
    parts.push_back(fmt::format("{}\n\n{}", heading, question));
  } else {
    // A question near Telegram's limit goes on its own, right after its heading.
    parts.push_back(heading);
    parts.push_back(question);
  }
  std::optional<std::string> failure;
  try {
    for (auto& part : parts) {
      framework::SendMessageParams params{.chat_id = *support->desk.support_chat_id,
                                          .text = std::move(part)};
      co_await message.bot->send_message(std::move(params));
    }
  } catch (const framework::TelegramError& error) {
    failure = error.what();
  }
  co_await state.set_state(std::nullopt);
  if (failure) {
    support->logger.error(fmt::format("the question of user {} could not be passed to the support "
                                      "chat {} (SUPPORT_CHAT_ID): {}",
                                      user.id, *support->desk.support_chat_id, *failure));
    co_await message.answer(kQuestionNotPassedText);
    co_return;
  }
  support->logger.info(fmt::format("passed a question of user {} to the support chat", user.id));
  co_await message.answer(kQuestionPassedText);
}

}  // namespace

std::string payment_reference(const host::PaymentRecord& payment) {
  return fmt::format("#{}", payment.id);
}

std::string recent_payments_text(const std::vector<host::PaymentRecord>& payments) {
  if (payments.empty()) return kNoPaymentsText;
  std::string text = kPaymentsHeading;
  for (const auto& payment : newest_first(payments)) {
    // created_at is "YYYY-MM-DD HH:MM:SS" in UTC; the minutes are enough to tell payments apart.
    text += fmt::format("\n• {} · {} ₽", payment.created_at.substr(0, 16),
                        host::format_minor_units(payment.amount_minor));
    if (payment.stars_paid) text += fmt::format(" · {} ⭐", *payment.stars_paid);
    text += fmt::format(" · ref {}", payment_reference(payment));
    if (payment.refusal) text += " · не зачислен";
    if (payment.refunded_at)
      text += fmt::format(" · возвращён {}", payment.refunded_at->substr(0, 10));
  }
  return text;
}

std::string question_heading(const User& user, const std::vector<host::PaymentRecord>& payments) {
  std::string name = user.first_name;
  if (user.last_name) name += " " + *user.last_name;
  if (user.username) name += fmt::format(" (@{})", *user.username);
  std::string references;
  for (const auto& payment : newest_first(payments)) {
    if (!references.empty()) references += ", ";
    references += fmt::format("{} ({} ₽, {}", payment_reference(payment),
                              host::format_minor_units(payment.amount_minor),
                              payment.created_at.substr(0, 16));
    if (payment.telegram_payment_charge_id) {
      references += fmt::format(", charge {}", *payment.telegram_payment_charge_id);
    }
    references += ")";
  }
  if (references.empty()) references = "нет";
  return fmt::format(
      "🛟 Вопрос по оплате\nПользователь: {}, id {}\nПлатежи: {}",
      name, user.id, references);
}

void register_support(framework::Router& router, std::shared_ptr<host::Database> database,
                      host::Logger logger, SupportDesk desk) {
  auto support =
      std::make_shared<Support>(Support{std::move(database), std::move(logger), std::move(desk)});
  const bool takes_questions = support->desk.support_chat_id.has_value();
  router.message.register_(
      [support](const Message& message, framework::FSMContext& state) {
        return on_paysupport(support, message, state);
      },
      framework::Command(kPaySupportCommand));
  router.message.register_([support](const Message& message) { return on_terms(support, message); },
                           framework::Command(kTermsCommand));
  if (!takes_questions) return;
  using framework::F;
  router.message.register_(
      [support](const Message& message, framework::FSMContext& state) {
        return on_question(support, message, state);
      },
      SupportState::writing_question & F.text);
}

}  // namespace app
