#pragma once

// Payment support, which Telegram requires of a bot that sells for Stars: /paysupport shows the
// support text, the user's last payments, so that they can name the one they mean, and how to
// reach the support; /terms the bot's terms. With a support chat set, the user's next text
// message after /paysupport is passed to that chat with who sent it and their payments; with a
// contact set, the user is told to write there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/router.hpp"
#include "framework/state.hpp"
#include "framework/types.hpp"
#include "host/logger.hpp"
#include "host/payment_records.hpp"
#include "host/texts.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

inline constexpr const char* kPaySupportCommand = "/paysupport";
inline constexpr const char* kTermsCommand = "/terms";

inline constexpr std::size_t kPaymentsShown = 5;
inline constexpr const char* kNoPaymentsText = "Платежей пока нет.";
inline constexpr const char* kPaymentsHeading = "Ваши последние платежи:";
inline constexpr const char* kAskQuestionText =
    "✍️ Напишите ваш вопрос одним сообщением — мы передадим его в поддержку.";
inline constexpr const char* kQuestionPassedText =
    "✅ Спасибо! Ваш вопрос передан в поддержку, мы скоро с вами свяжемся.";
// Followed by the contact: "@shop_support" or a link.
inline constexpr const char* kWriteToContactText =
    "✉️ Напишите в поддержку: ";
inline constexpr const char* kOrWriteToContactText = "Или напишите напрямую: ";
inline constexpr const char* kQuestionNotPassedText =
    "😔 Не удалось передать вопрос в поддержку. Попробуйте ещё раз позже: /paysupport";

struct SupportState : framework::StatesGroup<"SupportState"> {
  FRAMEWORK_STATE(writing_question);
};

struct SupportDesk {
  std::string paysupport_text = host::Texts{}.PAYSUPPORT_TEXT;
  std::string terms_text = host::Texts{}.TERMS_TEXT;
  // Where the questions go; none: /paysupport takes no question.
  std::optional<std::int64_t> support_chat_id;
  // Where the users may write to the operator themselves: an @username or a link.
  std::optional<std::string> support_contact;
};

// The short reference of a payment the user and the support both see: "#<id>", its id in the
// ledger, unique among all payments (unlike any short piece of a Telegram charge id).
std::string payment_reference(const host::PaymentRecord& payment);

// The user's last kPaymentsShown payments, newest first, one a line:
// "• 2026-12-21 07:50 · 500.00 ₽ · 250 ⭐ · ref a1b2c3d4" (the Stars where known, and
// " · не зачислен" for a payment the bot refused to credit, " · возвращён 2026-12-22" after a
// refund); kNoPaymentsText when there are none.
// `payments` are in the order recorded, as Database::list_payments gives them.
std::string recent_payments_text(const std::vector<host::PaymentRecord>& payments);

// What the support chat receives about a question: who asked (id, name, username) and their
// recent payments, each with its reference and Telegram charge id (what `stars-bot refund` takes).
std::string question_heading(const framework::types::User& user,
                             const std::vector<host::PaymentRecord>& payments);

// Registers /paysupport, /terms and, with a support chat, the question that follows.
void register_support(framework::Router& router, std::shared_ptr<host::Database> database,
                      host::Logger logger, SupportDesk desk);

}  // namespace app
