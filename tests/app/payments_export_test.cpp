#include "app/payments_export.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../host/temp_directory.hpp"
#include "app/commands.hpp"
#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"
#include "support/run_awaitable.hpp"

namespace app {
namespace {

using stars::testing::run_awaitable;

host::PaymentRecord payment(std::int64_t id, std::string created_at, std::int64_t amount_minor,
                            std::optional<std::int64_t> stars) {
  return {.id = id,
          .tg_id = 7,
          .amount_minor = amount_minor,
          .payment_system = "stars",
          .created_at = std::move(created_at),
          .telegram_payment_charge_id = "charge-" + std::to_string(id),
          .credited = true,
          .stars_paid = stars};
}

// A ledger of a few days: an old payment from before the Stars were kept, a refunded one, a
// refused one whose reason needs quoting, an operator's credit with a system name that does too.
std::vector<host::PaymentRecord> ledger() {
  std::vector<host::PaymentRecord> payments{
      payment(1, "2026-12-19 23:59:59", 10000, std::nullopt),
      payment(2, "2026-12-20 00:00:00", 50000, 250),
      payment(3, "2026-12-20 12:30:00", 20000, 100),
      payment(4, "2026-12-21 08:00:00", 0, 5),
      payment(5, "2026-12-21 09:00:00", 150, std::nullopt),
  };
  payments[2].refunded_at = "2026-12-21 10:00:00";
  payments[3].credited = false;
  payments[3].refusal = "payload \"-5_stars\", 5 XTR";
  payments[4].telegram_payment_charge_id.reset();
  payments[4].payment_system = "manual, \"promo\"\nline two";
  return payments;
}

class PaymentsExportTest : public ::testing::Test {
protected:
  void SetUp() override {
    settings.database_url = "sqlite:" + (directory.path() / "stars.db").string();
    const auto database = host::open_database(settings.database_url);
    host::DatabaseContents contents{.users = {{.tg_id = 7, .created_at = "2026-12-19 00:00:00"}},
                                    .payments = payments_to_load()};
    run_awaitable(database->load_contents(std::move(contents)));
  }

  virtual std::vector<host::PaymentRecord> payments_to_load() { return ledger(); }

  std::string csv(const PaymentsRange& range = {}) {
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(print_payments_in(settings, range, /*csv=*/true, out, err), kExitOk) << err.str();
    return out.str();
  }

  // The rows as Python's csv module reads them.
  std::vector<std::vector<std::string>> read_back(const std::string& text) {
    const auto input = directory.path() / "payments.csv";
    const auto output = directory.path() / "rows.json";
    std::ofstream(input, std::ios::binary) << text;
    const std::string command = "python3 -c 'import csv, json, sys\n"
                                "with open(sys.argv[1], newline=\"\", encoding=\"utf-8\") as f:\n"
                                "    rows = list(csv.reader(f, strict=True))\n"
                                "json.dump(rows, open(sys.argv[2], \"w\"))' '" +
                                input.string() + "' '" + output.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream stream(output);
    const std::string json((std::istreambuf_iterator<char>(stream)),
                           std::istreambuf_iterator<char>());
    std::vector<std::vector<std::string>> rows;
    const boost::json::value parsed = boost::json::parse(json);
    for (const auto& row : parsed.as_array()) {
      std::vector<std::string> fields;
      for (const auto& field : row.as_array()) fields.emplace_back(field.as_string());
      rows.push_back(std::move(fields));
    }
    return rows;
  }

  host::testing::TempDirectory directory;
  Settings settings;
};

TEST_F(PaymentsExportTest, TheCsvReadsBackFieldForField) {
  const std::string text = csv();
  EXPECT_TRUE(text.starts_with("id,telegram_payment_charge_id,user_id,created_at,stars_paid,amount,"
                               "payment_system,credited,refunded_at,refusal\r\n"));
  EXPECT_TRUE(text.ends_with("\r\n"));
  const std::vector<std::vector<std::string>> expected{
      {"id", "telegram_payment_charge_id", "user_id", "created_at", "stars_paid", "amount",
       "payment_system", "credited", "refunded_at", "refusal"},
      {"1", "charge-1", "7", "2026-12-19 23:59:59", "", "100.00", "stars", "true", "", ""},
      {"2", "charge-2", "7", "2026-12-20 00:00:00", "250", "500.00", "stars", "true", "", ""},
      {"3", "charge-3", "7", "2026-12-20 12:30:00", "100", "200.00", "stars", "true",
       "2026-12-21 10:00:00", ""},
      {"4", "charge-4", "7", "2026-12-21 08:00:00", "5", "0.00", "stars", "false", "",
       "payload \"-5_stars\", 5 XTR"},
      {"5", "", "7", "2026-12-21 09:00:00", "", "1.50", "manual, \"promo\"\nline two", "true", "",
       ""},
  };
  EXPECT_EQ(read_back(text), expected);
}

// Cells a spreadsheet would run as formulas: text from outside (a refusal quotes the payer's
// payload) that starts with =, +, -, @, a tab or a carriage return.
class FormulaCellsTest : public PaymentsExportTest {
protected:
  std::vector<host::PaymentRecord> payments_to_load() override {
    std::vector<host::PaymentRecord> payments;
    for (const char* start : {"=", "+", "-", "@", "\t", "\r"}) {
      host::PaymentRecord refused =
          payment(static_cast<std::int64_t>(payments.size()) + 1, "2026-12-20 00:00:00", 0, 5);
      refused.credited = false;
      refused.telegram_payment_charge_id = std::string(start) + "charge";
      refused.refusal = std::string(start) + "HYPERLINK(\"http://x\")";
      payments.push_back(std::move(refused));
    }
    return payments;
  }
};

TEST_F(FormulaCellsTest, AreShownAsTextWithALeadingApostrophe) {
  const auto rows = read_back(csv());
  ASSERT_EQ(rows.size(), 7u);
  const char* starts[] = {"=", "+", "-", "@", "\t", "\r"};
  for (std::size_t i = 0; i < std::size(starts); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i + 1][1], std::string("'") + starts[i] + "charge");
    EXPECT_EQ(rows[i + 1][9], std::string("'") + starts[i] + "HYPERLINK(\"http://x\")");
    EXPECT_EQ(rows[i + 1][5], "0.00") << "numbers stay numbers";
  }
}

TEST_F(PaymentsExportTest, SinceIncludesItsDayAndUntilExcludesItsDay) {
  struct Case {
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {"1", "2", "3", "4", "5"}},
      {"2026-12-20", std::nullopt, {"2", "3", "4", "5"}},
      {std::nullopt, "2026-12-20", {"1"}},
      {"2026-12-20", "2026-12-21", {"2", "3"}},
      {"2026-12-21", "2026-12-21", {}},
  };
  for (const auto& c : cases) {
    const auto rows = read_back(csv({.since = c.since, .until = c.until}));
    std::vector<std::string> ids;
    for (std::size_t i = 1; i < rows.size(); ++i) ids.push_back(rows[i][0]);
    EXPECT_EQ(ids, c.ids) << c.since.value_or("-") << " " << c.until.value_or("-");
  }
}

TEST(PaymentsReport, TotalsEachDayAlignedWithATotalRow) {
  const std::vector<DayTotals> expected{
      {.day = "2026-12-19", .top_ups = 1, .credited_minor = 10000},
      {.day = "2026-12-20", .top_ups = 2, .credited_minor = 70000, .stars_received = 350},
      {.day = "2026-12-21",
       .top_ups = 1,
       .credited_minor = 150,
       .stars_received = 5,
       .refunds = 1,
       .refunded_minor = 20000},
  };
  EXPECT_EQ(daily_totals(ledger(), {}), expected);
  EXPECT_EQ(format_daily_totals(expected),
            "day         top-ups  ₽ credited  ⭐ received  refunds  ₽ refunded\n"
            "2026-12-19        1      100.00           0        0        0.00\n"
            "2026-12-20        2      700.00         350        0        0.00\n"
            "2026-12-21        1        1.50           5        1      200.00\n"
            "total             4      801.50         355        1      200.00\n");
  // A refund counts on the day it was made, inside the range.
  const auto only_20th = daily_totals(ledger(), {.since = "2026-12-20", .until = "2026-12-21"});
  ASSERT_EQ(only_20th.size(), 1u);
  EXPECT_EQ(only_20th[0].refunds, 0);
}

TEST(PaymentsRange, DaysAreRealDatesWrittenYyyyMmDd) {
  EXPECT_EQ(parse_day("2026-12-21", "--since"), "2026-12-21");
  EXPECT_EQ(parse_day("2024-02-29", "--since"), "2024-02-29");
  for (const char* text : {"2026-12-32", "2026-13-01", "2025-02-29", "2026-1-01", "21.12.2026",
                           "2026-12-21 10:00", "", "２０２６-12-21"}) {
    EXPECT_THROW(parse_day(text, "--since"), SettingsError) << text;
  }
}

}  // namespace
}  // namespace app
