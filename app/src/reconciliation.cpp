// What differs between the bot's Star transactions and its ledger: plain data in, a list out.

#include "app/reconciliation.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "framework/errors.hpp"
#include "stars_pay/amounts.hpp"
#include "host/money.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace {

using Kind = LedgerDifference::Kind;

struct Movements {
  const StarTransaction* payment = nullptr;
  const StarTransaction* refund = nullptr;
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::missing_credit: return "missing credit";
    case Kind::refused_payload: return "refused payload";
    case Kind::not_a_payment: return "not a payment";
    case Kind::missing_refund: return "missing refund";
    case Kind::refused_not_refunded: return "refused, not refunded";
    case Kind::refund_only_in_ledger: return "refund only in the ledger";
    case Kind::stars_differ: return "Stars differ";
    case Kind::amount_differs: return "amount differs";
    case Kind::unknown_to_telegram: return "unknown to Telegram";
  }
  return "difference";
}

// Why the bot would never have credited this incoming transaction as a payment message, if it
// would not: only a user's payment of one of the bot's invoices, of a positive amount, is one.
std::optional<std::string> not_a_payment(const StarTransaction& payment) {
  if (payment.partner_type != "user") {
    return fmt::format("from a partner of type \"{}\", not a user", payment.partner_type);
  }
  if (payment.transaction_type && *payment.transaction_type != "invoice_payment") {
    return fmt::format("a {}, not an invoice payment", *payment.transaction_type);
  }
  if (!payment.user_id) return std::string("the transaction names no user");
  if (*payment.user_id <= 0) return fmt::format("user id {} is no user's", *payment.user_id);
  if (payment.amount <= 0) return fmt::format("an amount of {} ⭐", payment.amount);
  return std::nullopt;
}

// The payment Telegram has and the ledger has not credited: to credit if the bot's own path would
// have, by the module's rule for the payload.
LedgerDifference missing_credit(const StarTransaction& payment) {
  LedgerDifference difference{.kind = Kind::missing_credit,
                              .charge_id = payment.id,
                              .user_id = payment.user_id.value_or(0),
                              .stars = payment.amount,
                              .invoice_payload = payment.invoice_payload};
  if (auto reason = not_a_payment(payment)) {
    difference.kind = Kind::not_a_payment;
    difference.detail = fmt::format("not credited: {}", *reason);
    return difference;
  }
  try {
    const double amount = stars_pay::creditable_amount(payment.invoice_payload.value_or(""),
                                                       stars_pay::kStarsCurrency);
    difference.amount_minor = host::to_minor_units(amount);
    difference.detail =
        fmt::format("{} ₽ not credited", host::format_minor_units(*difference.amount_minor));
  } catch (const framework::ValueError& error) {
    difference.kind = Kind::refused_payload;
    difference.detail = fmt::format("not credited: {}", error.what());
  }
  return difference;
}

// A credited payment whose amount is not what its payload credits.
std::optional<std::string> credited_amount_mismatch(const StarTransaction& payment,
                                                    const host::PaymentRecord& record) {
  try {
    const std::int64_t expected = host::to_minor_units(stars_pay::creditable_amount(
        payment.invoice_payload.value_or(""), stars_pay::kStarsCurrency));
    if (expected == record.amount_minor) return std::nullopt;
    return fmt::format("credited {} ₽, the payload says {} ₽",
                       host::format_minor_units(record.amount_minor),
                       host::format_minor_units(expected));
  } catch (const framework::ValueError& error) {
    return fmt::format("credited {} ₽, though the payload is not creditable: {}",
                       host::format_minor_units(record.amount_minor), error.what());
  }
}

}  // namespace

std::vector<LedgerDifference> compare_ledger(const std::vector<StarTransaction>& transactions,
                                             const std::vector<host::PaymentRecord>& payments) {
  std::map<std::string, const host::PaymentRecord*> ledger;
  for (const auto& payment : payments) {
    if (payment.telegram_payment_charge_id) ledger[*payment.telegram_payment_charge_id] = &payment;
  }
  std::vector<std::string> order;
  std::map<std::string, Movements> telegram;
  for (const auto& transaction : transactions) {
    auto [entry, added] = telegram.try_emplace(transaction.id);
    if (added) order.push_back(transaction.id);
    (transaction.incoming ? entry->second.payment : entry->second.refund) = &transaction;
  }

  std::vector<LedgerDifference> differences;
  for (const auto& charge_id : order) {
    const Movements& movements = telegram.at(charge_id);
    if (movements.payment == nullptr) continue;  // a refund of something other than an invoice
    const StarTransaction& payment = *movements.payment;
    const auto found = ledger.find(charge_id);
    const host::PaymentRecord* record = found == ledger.end() ? nullptr : found->second;
    const LedgerDifference about{.charge_id = charge_id,
                                 .user_id = payment.user_id.value_or(0),
                                 .stars = payment.amount,
                                 .invoice_payload = payment.invoice_payload};

    if (record && record->stars_paid && *record->stars_paid != payment.amount) {
      LedgerDifference difference = about;
      difference.kind = Kind::stars_differ;
      difference.detail = fmt::format("the ledger has {} ⭐", *record->stars_paid);
      differences.push_back(std::move(difference));
    }
    if (movements.refund) {
      if (record && record->refunded_at) continue;
      LedgerDifference difference = about;
      difference.kind = Kind::missing_refund;
      difference.detail = record && record->credited
                              ? fmt::format("{} ₽ still on the balance",
                                            host::format_minor_units(record->amount_minor))
                              : std::string("never credited");
      differences.push_back(std::move(difference));
      continue;
    }
    if (record && record->refunded_at) {
      LedgerDifference difference = about;
      difference.kind = Kind::refund_only_in_ledger;
      difference.detail = fmt::format("refunded in the ledger on {} UTC", *record->refunded_at);
      differences.push_back(std::move(difference));
      continue;
    }
    if (record && record->refusal) {
      LedgerDifference difference = about;
      difference.kind = Kind::refused_not_refunded;
      difference.detail = fmt::format("refused ({}); `stars-bot refund {}` gives the Stars back",
                                      *record->refusal, charge_id);
      differences.push_back(std::move(difference));
      continue;
    }
    if (!record || !record->credited) {
      differences.push_back(missing_credit(payment));
      continue;
    }
    if (auto mismatch = credited_amount_mismatch(payment, *record)) {
      LedgerDifference difference = about;
      difference.kind = Kind::amount_differs;
      difference.detail = std::move(*mismatch);
      differences.push_back(std::move(difference));
    }
  }
  for (const auto& payment : payments) {
    const auto& charge_id = payment.telegram_payment_charge_id;
    if (!charge_id || telegram.contains(*charge_id)) continue;
    differences.push_back({.kind = Kind::unknown_to_telegram,
                           .charge_id = *charge_id,
                           .user_id = payment.tg_id,
                           .stars = payment.stars_paid.value_or(0),
                           .detail = fmt::format("recorded {} UTC, {} ₽", payment.created_at,
                                                 host::format_minor_units(payment.amount_minor))});
  }
  return differences;
}

std::string describe(const LedgerDifference& difference) {
  std::string payload;
  if (difference.invoice_payload) {
    payload = fmt::format("  payload \"{}\"", *difference.invoice_payload);
  }
  return fmt::format("{}  {}  user {}  {} ⭐{}: {}", kind_name(difference.kind),
                     difference.charge_id, difference.user_id, difference.stars, payload,
                     difference.detail);
}

}  // namespace app
