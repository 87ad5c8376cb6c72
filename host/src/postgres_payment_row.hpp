#pragma once

// A row of the payments table as the PostgreSQL engine reads it. Every query of whole payments
// selects, in this order: id, tg_id, amount_minor, payment_system, created_at,
// telegram_payment_charge_id, credited, stars_paid, refunded_at, refusal; the times as
// "YYYY-MM-DD HH:MM:SS" in UTC, as the SQLite engine keeps them.

#include "postgres_connection.hpp"
#include "host/payment_records.hpp"

namespace host::postgres {

inline PaymentRecord read_payment(const Result& result, int row) {
  return {.id = result.int64_at(row, 0),
          .tg_id = result.int64_at(row, 1),
          .amount_minor = result.int64_at(row, 2),
          .payment_system = result.string_at(row, 3),
          .created_at = result.string_at(row, 4),
          .telegram_payment_charge_id = result.optional_string_at(row, 5),
          .credited = result.bool_at(row, 6),
          .stars_paid = result.optional_int64_at(row, 7),
          .refunded_at = result.optional_string_at(row, 8),
          .refusal = result.optional_string_at(row, 9)};
}

}  // namespace host::postgres
