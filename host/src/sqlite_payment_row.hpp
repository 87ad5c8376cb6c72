#pragma once

// A row of the payments table as the SQLite engine reads it. Every query of whole payments
// selects, in this order: id, tg_id, amount_minor, payment_system, created_at,
// telegram_payment_charge_id, credited, stars_paid, refunded_at, refusal.

#include "sqlite_connection.hpp"
#include "host/payment_records.hpp"

namespace host::sqlite {

inline PaymentRecord read_payment(Statement& row) {
  return {.id = row.int64_at(0),
          .tg_id = row.int64_at(1),
          .amount_minor = row.int64_at(2),
          .payment_system = row.text_at(3),
          .created_at = row.text_at(4),
          .telegram_payment_charge_id = row.optional_text_at(5),
          .credited = row.int64_at(6) != 0,
          .stars_paid = row.optional_int64_at(7),
          .refunded_at = row.optional_text_at(8),
          .refusal = row.optional_text_at(9)};
}

}  // namespace host::sqlite
