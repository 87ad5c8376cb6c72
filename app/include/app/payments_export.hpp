#pragma once

// The payments for the operator's books: `stars-bot payments --csv` (RFC 4180) and `stars-bot
// report` (totals per day), both over a range of days in UTC.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.hpp"
#include "host/payment_records.hpp"

namespace app {

// Which payments: one user's or everyone's, recorded from `since` (a day, YYYY-MM-DD, UTC,
// included) until `until` (excluded).
struct PaymentsRange {
  std::optional<std::int64_t> tg_id;
  std::optional<std::string> since;
  std::optional<std::string> until;
};

// Checks a day written YYYY-MM-DD (a real date); SettingsError naming `option` otherwise.
std::string parse_day(std::string_view text, std::string_view option);

// The payments recorded in the range, in the order given.
std::vector<host::PaymentRecord> payments_in(const std::vector<host::PaymentRecord>& payments,
                                             const PaymentsRange& range);

// RFC 4180: one header row, then a row per payment, each ended by CRLF; a field holding a comma,
// a quote, CR or LF is quoted, with its quotes doubled. UTF-8 as stored. Columns: id,
// telegram_payment_charge_id, user_id, created_at, stars_paid, amount, payment_system, credited,
// refunded_at, refusal (empty where the ledger has nothing).
void write_payments_csv(const std::vector<host::PaymentRecord>& payments, std::ostream& out);

// What one day (UTC) brought: the top-ups credited (by the day recorded), the Stars received
// with them, and the refunds (by the day refunded).
struct DayTotals {
  std::string day;  // YYYY-MM-DD
  std::int64_t top_ups = 0;
  std::int64_t credited_minor = 0;
  std::int64_t stars_received = 0;
  std::int64_t refunds = 0;
  std::int64_t refunded_minor = 0;

  friend bool operator==(const DayTotals&, const DayTotals&) = default;
};

// Per day, oldest first; a day with neither a payment nor a refund is left out.
std::vector<DayTotals> daily_totals(const std::vector<host::PaymentRecord>& payments,
                                    const PaymentsRange& range);

// The totals as a table, columns aligned, with a total row.
std::string format_daily_totals(const std::vector<DayTotals>& days);

// `payments --csv` / `payments --since/--until`: the payments in the range, as CSV or as the
// tab-separated lines of `payments`.
int print_payments_in(const Settings& settings, const PaymentsRange& range, bool csv,
                      std::ostream& out, std::ostream& err);

// `report [--since DAY] [--until DAY]`.
int print_report(const Settings& settings, const PaymentsRange& range, std::ostream& out,
                 std::ostream& err);

}  // namespace app
