#include "app/commands.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/temp_directory.hpp"
#include "framework/inbox.hpp"
#include "host/database.hpp"
#include "host/database_contents.hpp"
#include "host/open_database.hpp"
#include "host/payment_records.hpp"
#include "support/scratch_postgres.hpp"
#include "support/run_awaitable.hpp"

namespace app {
namespace {

using stars::testing::run_awaitable;
using ::testing::HasSubstr;

// A bot's SQLite database with a little of everything, `stars-bot copy-database --to` a new
// PostgreSQL database, and what is left on both sides.
class CopyDatabaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A server whose sessions do not read times as UTC: the copy must keep them all the same.
    (void)target.query("ALTER DATABASE " + target.name() + " SET TimeZone = 'Pacific/Chatham'");
    settings.database_url = "sqlite:" + (directory.path() / "stars.db").string();
    source = host::open_database(settings.database_url);
    run_awaitable(source->add_user(
        {.tg_id = 7, .username = "anna", .first_name = "Anna", .language_code = "ru"}));
    run_awaitable(source->add_user({.tg_id = 8, .first_name = "Boris\tthe\\second"}));
    pay(7, 500, "charge-1");
    pay(7, 99.5, "charge-2");
    pay(8, 100, "charge-3");
    run_awaitable(source->mark_notice("charge-1", host::NoticeState::sent, std::nullopt));
    run_awaitable(source->mark_notice("charge-3", host::NoticeState::refused,
                                      "Forbidden: bot was blocked by the user"));
    // Recorded when the bot stopped before the credit.
    run_awaitable(source->add_payment(8, 250, "stars", "charge-4"));
    // An operator's credit, under no charge.
    run_awaitable(source->add_payment(9, 1, "stars", std::nullopt));
    run_awaitable(source->update_balance(9, 1, std::nullopt));
    // A refunded payment and a refused one, with what the ledger keeps of them.
    const host::RefundRequest refund{.telegram_payment_charge_id = "charge-3"};
    run_awaitable(source->apply_refund(refund));
    const host::RefusedPayment refused{.tg_id = 9,
                                       .telegram_payment_charge_id = "charge-6",
                                       .stars_paid = 5,
                                       .reason = "payload \"-5_stars\", 5 XTR"};
    run_awaitable(source->refuse_payment(refused));
    run_awaitable(source->add_key(7, "key-1"));
    run_awaitable(source->add_key(7, "key-2"));
  }

  void pay(std::int64_t user, double amount, const std::string& charge) {
    const auto stars = static_cast<std::int64_t>(amount / 2);
    run_awaitable(source->add_payment(user, amount, "stars", charge, stars));
    run_awaitable(source->update_balance(user, amount, charge));
  }

  // The first column of the first row of `sql` in the target, as text.
  std::string scalar(const std::string& sql) {
    const auto rows = target.query(sql);
    return rows.empty() ? std::string() : rows.front().front();
  }

  int copy() {
    out.str("");
    err.str("");
    return copy_database(settings, target.url(), out, err);
  }

  host::testing::TempDirectory directory;
  Settings settings;
  std::shared_ptr<host::Database> source;
  test_support::ScratchPostgres target;
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(CopyDatabaseTest, CopiesEverythingTheBotKeepsAboutItsUsers) {
  const host::DatabaseContents before = run_awaitable(source->read_contents());
  ASSERT_EQ(before.payments.size(), 6U);
  ASSERT_EQ(before.payments[2].stars_paid, 50);
  ASSERT_TRUE(before.payments[2].refunded_at.has_value());
  ASSERT_TRUE(before.payments[5].refusal.has_value());

  EXPECT_EQ(copy(), kExitOk) << err.str();

  EXPECT_THAT(out.str(), ::testing::MatchesRegex(
                             "Copied 3 users, 3 balances, 6 payments, 2 keys and 3 payment "
                             "notices into '[a-z0-9_]+' on the PostgreSQL server "
                             "[0-9.]+:[0-9]+\\.\n"));
  const auto copied = host::open_database(target.url());
  EXPECT_EQ(run_awaitable(copied->read_contents()), before);
  // The notices still to be sent are sent from there.
  const std::vector<host::PaymentNotice> pending{
      {.telegram_payment_charge_id = "charge-2", .tg_id = 7, .amount_minor = 9950}};
  EXPECT_EQ(run_awaitable(copied->pending_notices()), pending);

  // The bot goes on there: a charge recorded but not credited is credited once, a credited one
  // not again, a refunded or refused one never, and what it records next comes after what was
  // copied.
  run_awaitable(copied->update_balance(8, 250, "charge-4"));
  run_awaitable(copied->update_balance(8, 250, "charge-4"));
  run_awaitable(copied->update_balance(7, 500, "charge-1"));
  EXPECT_FALSE(run_awaitable(copied->update_balance(8, 100, "charge-3")));
  EXPECT_FALSE(run_awaitable(copied->update_balance(9, 5, "charge-6")));
  EXPECT_EQ(run_awaitable(copied->get_balance_minor(8)), 25000);
  EXPECT_EQ(run_awaitable(copied->get_balance_minor(7)), 50000 + 9950);
  run_awaitable(copied->add_payment(7, 1, "stars", "charge-5"));
  run_awaitable(copied->add_key(7, "key-3"));
  const auto payments = run_awaitable(copied->list_payments(7));
  ASSERT_FALSE(payments.empty());
  EXPECT_EQ(payments.back().id, before.payments.back().id + 1);
  EXPECT_EQ(run_awaitable(copied->get_key_count(7)), 3);
}

TEST_F(CopyDatabaseTest, ATargetThatHoldsUsersOrPaymentsIsRefusedAndLeftAsItWas) {
  const struct {
    const char* what;
    const char* sql;
  } cases[] = {
      {"a user", "INSERT INTO users (tg_id) VALUES (1)"},
      {"a payment",
       "INSERT INTO payments (tg_id, amount_minor, payment_system) VALUES (1, 5, 'x')"},
  };
  {
    // Made by the bot: the schema is there.
    const auto made = host::open_database(target.url());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)target.query(c.sql);

    EXPECT_EQ(copy(), kExitFailure);

    EXPECT_THAT(err.str(), HasSubstr("holds users or payments already"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM balances"), "0");
    (void)target.query("DELETE FROM users; DELETE FROM payments");
  }
}

// One transaction: a copy that fails part way leaves nothing behind.
TEST_F(CopyDatabaseTest, ACopyThatFailsPartWayCopiesNothing) {
  { const auto made = host::open_database(target.url()); }
  (void)target.query(
      "CREATE FUNCTION refuse_key() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'keys refused'; END $$; "
      "CREATE TRIGGER refuse_key BEFORE INSERT ON keys FOR EACH ROW EXECUTE FUNCTION refuse_key()");

  EXPECT_EQ(copy(), kExitFailure);

  EXPECT_THAT(err.str(), HasSubstr("keys refused"));
  EXPECT_EQ(scalar("SELECT (SELECT COUNT(*) FROM users) + "
                   "(SELECT COUNT(*) FROM payments)"),
            "0");
}

TEST_F(CopyDatabaseTest, UpdatesLeftPendingInTheInboxAreCounted) {
  std::vector<framework::InboxEntry> waiting{{.update_id = 1, .chat = 7, .raw = "{}"}};
  run_awaitable(source->inbox()->store(std::move(waiting)));

  EXPECT_EQ(copy(), kExitOk) << err.str();

  EXPECT_THAT(err.str(), HasSubstr("1 update(s) still pending"));
}

TEST_F(CopyDatabaseTest, ATargetUrlThatCannotBeReadIsASettingErrorWithoutItsValue) {
  try {
    copy_database(settings, "postgresql://bot:pa%zzss@db.example/stars", out, err);
    ADD_FAILURE() << "copied";
  } catch (const SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr("--to"));
    EXPECT_THAT(error.what(), ::testing::Not(HasSubstr("zz")));
  }
}

}  // namespace
}  // namespace app
