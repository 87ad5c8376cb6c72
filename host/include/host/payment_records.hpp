#pragma once

// Payments as the ledger keeps them: the record of a payment, a refused one, a refund asked for
// and what it did, the notice of a credit, and how far a charge has got.

#include <cstdint>
#include <optional>
#include <string>

namespace host {

// Money is kept in hundredths (kopecks) so that sums of many payments do not drift.
struct PaymentRecord {
  std::int64_t id = 0;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;
  std::string payment_system;
  std::string created_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::optional<std::string> telegram_payment_charge_id;
  bool credited = false;
  // The Telegram Stars paid; none for a payment recorded before they were kept.
  std::optional<std::int64_t> stars_paid;
  std::optional<std::string> refunded_at;  // UTC, "YYYY-MM-DD HH:MM:SS"; none while not refunded
  // Why the bot refused to credit the payment (a payload or currency its invoices never carry);
  // none for every payment it accepted.
  std::optional<std::string> refusal;

  friend bool operator==(const PaymentRecord&, const PaymentRecord&) = default;
};

// A payment message the bot will not credit, kept so that the operator sees it.
struct RefusedPayment {
  std::int64_t tg_id = 0;
  std::string telegram_payment_charge_id;
  std::optional<std::int64_t> stars_paid;
  std::string reason;
};

// The refund of a payment, as the ledger applies it (Database::apply_refund).
struct RefundRequest {
  std::string telegram_payment_charge_id;
  // Unless set, a refund that would take the balance below zero changes nothing.
  bool allow_negative = false;
  // A charge the ledger lacks (its payment message never arrived) is recorded under this user,
  // refunded and never credited; none: it is only reported unknown.
  std::optional<std::int64_t> unknown_charge_user;
  std::optional<std::int64_t> stars_paid;  // for that record
};

struct RefundOutcome {
  enum class State {
    applied,            // refunded now: the credited amount (if any) taken from the balance
    already_refunded,   // refunded before; nothing changed
    unknown_charge,     // no payment has this charge id; nothing changed
    would_go_negative,  // the balance is below the amount; nothing changed
  };
  State state = State::unknown_charge;
  std::int64_t tg_id = 0;
  // What the refund takes (or took) from the balance: the amount credited, 0 for a payment that
  // was never credited.
  std::int64_t amount_minor = 0;
  std::int64_t balance_minor = 0;          // after the refund, or as it is when nothing changed
  std::optional<std::string> refunded_at;  // UTC, for applied and already_refunded

  friend bool operator==(const RefundOutcome&, const RefundOutcome&) = default;
};

// The notice of a credited payment that has not reached the user yet.
struct PaymentNotice {
  std::string telegram_payment_charge_id;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;
  // The chat the payment was made in when it is not the payer's private chat (an invoice
  // forwarded to a group): the notice goes there when the payer's own chat refuses it.
  std::optional<std::int64_t> paid_in_chat;

  friend bool operator==(const PaymentNotice&, const PaymentNotice&) = default;
};

enum class NoticeState {
  sent,     // Telegram accepted it
  refused,  // Telegram refused it (the user blocked the bot, say): not tried again
  pending,  // not sent this time (Telegram out of reach, say): for any sender to try again
};

// "sent", "refused" or "pending", as the notices keep it.
inline const char* to_string(NoticeState state) {
  switch (state) {
    case NoticeState::sent: return "sent";
    case NoticeState::refused: return "refused";
    case NoticeState::pending: break;
  }
  return "pending";
}

// How far a payment identified by Telegram's charge id has got.
enum class ChargeState {
  unknown,   // never seen
  recorded,  // recorded, not credited yet (the bot stopped in between)
  credited,
  refused,   // recorded as refused (RefusedPayment): never credited
  refunded,  // refunded (credited before or not): never credited again
};

}  // namespace host
