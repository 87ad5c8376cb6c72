#include "app/reconciliation.hpp"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

using app::LedgerDifference;
using app::StarTransaction;
using Kind = LedgerDifference::Kind;

constexpr std::int64_t kUser = 7;

StarTransaction paid(std::string id, std::int64_t stars, std::string payload) {
  return {.id = std::move(id),
          .amount = stars,
          .date = 1766300000,
          .incoming = true,
          .partner_type = "user",
          .user_id = kUser,
          .invoice_payload = std::move(payload)};
}

StarTransaction refunded(std::string id, std::int64_t stars) {
  return {.id = std::move(id),
          .amount = stars,
          .date = 1766300100,
          .incoming = false,
          .partner_type = "user",
          .user_id = kUser,
          .invoice_payload = "500_stars"};
}

host::PaymentRecord credited(std::string id, std::int64_t amount_minor, std::int64_t stars) {
  return {.tg_id = kUser,
          .amount_minor = amount_minor,
          .payment_system = "stars",
          .created_at = "2026-12-21 10:00:00",
          .telegram_payment_charge_id = std::move(id),
          .credited = true,
          .stars_paid = stars};
}

struct Case {
  const char* name;
  std::vector<StarTransaction> telegram;
  std::vector<host::PaymentRecord> ledger;
  std::vector<Kind> expected;
};

std::vector<Kind> kinds(const std::vector<LedgerDifference>& differences) {
  std::vector<Kind> found;
  for (const auto& difference : differences) found.push_back(difference.kind);
  return found;
}

TEST(CompareLedger, FindsWhatTheLedgerLacksOrHoldsOtherwise) {
  host::PaymentRecord refunded_record = credited("c1", 50000, 250);
  refunded_record.refunded_at = "2026-12-21 11:00:00";
  host::PaymentRecord refused_record = credited("c1", 0, 250);
  refused_record.credited = false;
  refused_record.refusal = "payload \"-1_stars\", 250 XTR";
  host::PaymentRecord recorded_only = credited("c1", 50000, 250);
  recorded_only.credited = false;
  host::PaymentRecord operator_credit = credited("c1", 100, 1);
  operator_credit.telegram_payment_charge_id.reset();

  const Case cases[] = {
      {"all matches", {paid("c1", 250, "500_stars")}, {credited("c1", 50000, 250)}, {}},
      {"matches after a refund",
       {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {refunded_record},
       {}},
      {"a dropped update", {paid("c1", 250, "500_stars")}, {}, {Kind::missing_credit}},
      {"recorded, not credited",
       {paid("c1", 250, "500_stars")},
       {recorded_only},
       {Kind::missing_credit}},
      {"a payload the rule refuses", {paid("c1", 50, "-100_stars")}, {}, {Kind::refused_payload}},
      {"an unreadable payload", {paid("c1", 50, "abc")}, {}, {Kind::refused_payload}},
      {"a refund not applied",
       {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {credited("c1", 50000, 250)},
       {Kind::missing_refund}},
      {"refunded before the ledger heard of it",
       {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {},
       {Kind::missing_refund}},
      {"refused and not refunded",
       {paid("c1", 250, "-1_stars")},
       {refused_record},
       {Kind::refused_not_refunded}},
      {"refunded only in the ledger",
       {paid("c1", 250, "500_stars")},
       {refunded_record},
       {Kind::refund_only_in_ledger}},
      {"other Stars",
       {paid("c1", 300, "500_stars")},
       {credited("c1", 50000, 250)},
       {Kind::stars_differ}},
      {"another amount credited",
       {paid("c1", 250, "500_stars")},
       {credited("c1", 40000, 250)},
       {Kind::amount_differs}},
      {"a charge Telegram does not list",
       {},
       {credited("c1", 50000, 250)},
       {Kind::unknown_to_telegram}},
      {"an operator's credit has no charge", {}, {operator_credit}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(app::compare_ledger(c.telegram, c.ledger)), c.expected) << c.name;
  }
}

// What the bot would never have credited as a payment message is never a missing credit.
TEST(CompareLedger, CreditsOnlyWhatTheBotsOwnPathWould) {
  const auto with = [](StarTransaction transaction, auto change) {
    change(transaction);
    return transaction;
  };
  const struct {
    const char* name;
    StarTransaction transaction;
    Kind expected;
  } cases[] = {
      {"an invoice payment",
       with(paid("c1", 250, "500_stars"), [](auto& t) { t.transaction_type = "invoice_payment"; }),
       Kind::missing_credit},
      {"a Bot API without transaction types", paid("c1", 250, "500_stars"), Kind::missing_credit},
      {"a gift purchase",
       with(paid("c1", 250, "500_stars"), [](auto& t) { t.transaction_type = "gift_purchase"; }),
       Kind::not_a_payment},
      {"paid media",
       with(paid("c1", 250, "500_stars"),
            [](auto& t) { t.transaction_type = "paid_media_payment"; }),
       Kind::not_a_payment},
      {"not from a user",
       with(paid("c1", 250, "500_stars"),
            [](auto& t) {
              t.partner_type = "fragment";
              t.user_id.reset();
            }),
       Kind::not_a_payment},
      {"no user", with(paid("c1", 250, "500_stars"), [](auto& t) { t.user_id.reset(); }),
       Kind::not_a_payment},
      {"user 0", with(paid("c1", 250, "500_stars"), [](auto& t) { t.user_id = 0; }),
       Kind::not_a_payment},
      {"a negative user id", with(paid("c1", 250, "500_stars"), [](auto& t) { t.user_id = -5; }),
       Kind::not_a_payment},
      {"no Stars", paid("c1", 0, "500_stars"), Kind::not_a_payment},
      {"negative Stars", paid("c1", -250, "500_stars"), Kind::not_a_payment},
  };
  for (const auto& c : cases) {
    const auto differences = app::compare_ledger({c.transaction}, {});
    ASSERT_EQ(differences.size(), 1u) << c.name;
    EXPECT_EQ(differences[0].kind, c.expected) << c.name << ": " << differences[0].detail;
    EXPECT_EQ(differences[0].amount_minor.has_value(), c.expected == Kind::missing_credit)
        << c.name;
  }
}

// The pages of getStarTransactions: a transaction listed again is one, and a server that keeps
// answering full pages cannot keep the reading going.
TEST(StarTransactionPages, EndAtAShortPageARepeatedPageOrTheBound) {
  const auto page = [](int first, int count) {
    std::vector<StarTransaction> transactions;
    for (int i = first; i < first + count; ++i) {
      transactions.push_back(paid("c" + std::to_string(i), 1, "2_stars"));
    }
    return transactions;
  };
  {
    app::StarTransactionPages pages(10);
    EXPECT_TRUE(pages.take(page(0, 100)));
    EXPECT_EQ(pages.offset(), 100);
    EXPECT_FALSE(pages.take(page(100, 30)));
    EXPECT_EQ(pages.transactions.size(), 130u);
    EXPECT_EQ(pages.incomplete, std::nullopt);
  }
  {
    // A duplicated id (the same direction) is one transaction; a refund keeps its payment's id.
    app::StarTransactionPages pages(10);
    std::vector<StarTransaction> listed = page(0, 3);
    listed.push_back(paid("c1", 1, "2_stars"));
    listed.push_back(refunded("c1", 1));
    EXPECT_FALSE(pages.take(listed));
    EXPECT_EQ(pages.transactions.size(), 4u);
    EXPECT_EQ(pages.repeated, 1u);
  }
  {
    app::StarTransactionPages pages(10);
    EXPECT_TRUE(pages.take(page(0, 100)));
    EXPECT_FALSE(pages.take(page(0, 100))) << "the same page again";
    EXPECT_EQ(pages.transactions.size(), 100u);
    ASSERT_TRUE(pages.incomplete);
    EXPECT_NE(pages.incomplete->find("only transactions listed before"), std::string::npos)
        << *pages.incomplete;
  }
  {
    app::StarTransactionPages pages(3);
    EXPECT_TRUE(pages.take(page(0, 100)));
    EXPECT_TRUE(pages.take(page(100, 100)));
    EXPECT_FALSE(pages.take(page(200, 100)));
    EXPECT_EQ(pages.transactions.size(), 300u);
    ASSERT_TRUE(pages.incomplete);
    EXPECT_NE(pages.incomplete->find("stopped after 3 full pages"), std::string::npos)
        << *pages.incomplete;
  }
}

TEST(CompareLedger, AMissingCreditCarriesWhatThePayloadCredits) {
  const auto differences = app::compare_ledger({paid("c1", 75, "150_stars")}, {});
  ASSERT_EQ(differences.size(), 1u);
  EXPECT_EQ(differences[0].charge_id, "c1");
  EXPECT_EQ(differences[0].user_id, kUser);
  EXPECT_EQ(differences[0].stars, 75);
  EXPECT_EQ(differences[0].amount_minor, 15000);
  EXPECT_EQ(app::describe(differences[0]),
            "missing credit  c1  user 7  75 ⭐  payload \"150_stars\": 150.00 ₽ not credited");
}

TEST(StarTransactions, AreReadFromTelegramsJson) {
  const auto incoming = app::parse_star_transaction(boost::json::parse(
      R"({"id":"c1","amount":250,"date":1766300000,"source":{"type":"user","user":{"id":7,"is_bot":false,"first_name":"A"},"invoice_payload":"500_stars"}})"));
  EXPECT_EQ(incoming, paid("c1", 250, "500_stars"));
  const auto outgoing = app::parse_star_transaction(boost::json::parse(
      R"({"id":"c1","amount":250,"date":1766300100,"receiver":{"type":"user","user":{"id":7,"is_bot":false,"first_name":"A"},"invoice_payload":"500_stars"}})"));
  EXPECT_EQ(outgoing, refunded("c1", 250));
  for (const char* broken :
       {R"({"amount":1,"date":1,"source":{}})", R"({"id":"x","date":1,"source":{}})",
        R"({"id":"x","amount":1,"date":1})", R"([1])"}) {
    EXPECT_THROW(app::parse_star_transaction(boost::json::parse(broken)), framework::Error)
        << broken;
  }
}

}  // namespace
