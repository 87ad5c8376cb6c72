#include "app/payments_export.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "existing_database.hpp"
#include "run_to_end.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace {

bool in_range(std::string_view time, const PaymentsRange& range) {
  const std::string_view day = time.substr(0, 10);
  if (range.since && day < *range.since) return false;
  if (range.until && day >= *range.until) return false;
  return true;
}

// A text cell. One that a spreadsheet would take for a formula (it starts with =, +, -, @, a tab
// or a carriage return: a charge id or a refusal that carries a user's payload may) gets a
// leading ' so that it is shown as the text it is, the usual neutralisation.
std::string csv_field(std::string_view value) {
  std::string text;
  if (!value.empty() &&
      std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    text = "'";
  }
  text += value;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string optional_number(std::optional<std::int64_t> value) {
  return value ? std::to_string(*value) : std::string();
}

}  // namespace

std::string parse_day(std::string_view text, std::string_view option) {
  const auto refuse = [&] {
    return SettingsError(fmt::format("{} '{}' is not a day written YYYY-MM-DD", option, text));
  };
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw refuse();
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') throw refuse();
  }
  const auto number = [&](std::size_t from, std::size_t count) {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(number(8, 2)))};
  if (!day.ok()) throw refuse();
  return std::string(text);
}

std::vector<host::PaymentRecord> payments_in(const std::vector<host::PaymentRecord>& payments,
                                             const PaymentsRange& range) {
  std::vector<host::PaymentRecord> selected;
  std::copy_if(
      payments.begin(), payments.end(), std::back_inserter(selected),
      [&](const host::PaymentRecord& payment) { return in_range(payment.created_at, range); });
  return selected;
}

void write_payments_csv(const std::vector<host::PaymentRecord>& payments, std::ostream& out) {
  out << "id,telegram_payment_charge_id,user_id,created_at,stars_paid,amount,payment_system,"
         "credited,refunded_at,refusal\r\n";
  for (const auto& payment : payments) {
    out << payment.id << ',' << csv_field(payment.telegram_payment_charge_id.value_or("")) << ','
        << payment.tg_id << ',' << csv_field(payment.created_at) << ','
        << optional_number(payment.stars_paid) << ','
        << host::format_minor_units(payment.amount_minor) << ','
        << csv_field(payment.payment_system) << ',' << (payment.credited ? "true" : "false") << ','
        << csv_field(payment.refunded_at.value_or("")) << ','
        << csv_field(payment.refusal.value_or("")) << "\r\n";
  }
}

std::vector<DayTotals> daily_totals(const std::vector<host::PaymentRecord>& payments,
                                    const PaymentsRange& range) {
  std::map<std::string, DayTotals> days;
  const auto day_of = [&](const std::string& time) -> DayTotals& {
    const std::string day = time.substr(0, 10);
    DayTotals& totals = days[day];
    totals.day = day;
    return totals;
  };
  for (const auto& payment : payments) {
    if (range.tg_id && payment.tg_id != *range.tg_id) continue;
    if (in_range(payment.created_at, range) && (payment.credited || payment.stars_paid)) {
      DayTotals& totals = day_of(payment.created_at);
      if (payment.credited) {
        ++totals.top_ups;
        totals.credited_minor += payment.amount_minor;
      }
      totals.stars_received += payment.stars_paid.value_or(0);
    }
    if (payment.refunded_at && in_range(*payment.refunded_at, range)) {
      DayTotals& totals = day_of(*payment.refunded_at);
      ++totals.refunds;
      if (payment.credited) totals.refunded_minor += payment.amount_minor;
    }
  }
  std::vector<DayTotals> ordered;
  for (auto& [day, totals] : days) ordered.push_back(std::move(totals));
  return ordered;
}

std::string format_daily_totals(const std::vector<DayTotals>& days) {
  DayTotals sum{.day = "total"};
  for (const auto& day : days) {
    sum.top_ups += day.top_ups;
    sum.credited_minor += day.credited_minor;
    sum.stars_received += day.stars_received;
    sum.refunds += day.refunds;
    sum.refunded_minor += day.refunded_minor;
  }
  std::vector<std::vector<std::string>> rows{
      {"day", "top-ups", "₽ credited", "⭐ received", "refunds", "₽ refunded"}};
  const auto add = [&rows](const DayTotals& day) {
    rows.push_back({day.day, std::to_string(day.top_ups),
                    host::format_minor_units(day.credited_minor),
                    std::to_string(day.stars_received), std::to_string(day.refunds),
                    host::format_minor_units(day.refunded_minor)});
  };
  for (const auto& day : days) add(day);
  add(sum);

  // Widths in code points: "₽" and "⭐" take more than one byte each.
  const auto width = [](const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
  };
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t column = 0; column < row.size(); ++column) {
      widths[column] = std::max(widths[column], width(row[column]));
    }
  }
  std::string table;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t column = 0; column < row.size(); ++column) {
      const std::string padding(widths[column] - width(row[column]), ' ');
      // The day on the left, the numbers on the right.
      line += column == 0 ? row[column] + padding : "  " + padding + row[column];
    }
    table += line + '\n';
  }
  return table;
}

int print_payments_in(const Settings& settings, const PaymentsRange& range, bool csv,
                      std::ostream& out, std::ostream& /*err*/) {
  const auto database = open_existing_database(settings, DatabaseAccess::read_only);
  const auto payments = payments_in(run_to_end(database->list_payments(range.tg_id)), range);
  if (csv) {
    write_payments_csv(payments, out);
    return kExitOk;
  }
  for (const auto& payment : payments) {
    out << fmt::format("{}\t{}\t{}\t{}\t{}\n", payment.id, payment.tg_id,
                       host::format_minor_units(payment.amount_minor), payment.payment_system,
                       payment.created_at);
  }
  return kExitOk;
}

}  // namespace app
