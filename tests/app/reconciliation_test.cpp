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
  return {.id = std::move(id), .amount = stars, .date = 1766300000, .incoming = true,
          .user_id = kUser, .invoice_payload = std::move(payload)};
}

StarTransaction refunded(std::string id, std::int64_t stars) {
  return {.id = std::move(id), .amount = stars, .date = 1766300100, .incoming = false,
          .user_id = kUser, .invoice_payload = "500_stars"};
}

host::PaymentRecord credited(std::string id, std::int64_t amount_minor, std::int64_t stars) {
  return {.tg_id = kUser, .amount_minor = amount_minor, .payment_system = "stars",
          .created_at = "2026-12-21 10:00:00", .telegram_payment_charge_id = std::move(id),
          .credited = true, .stars_paid = stars};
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
      {"matches after a refund", {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {refunded_record}, {}},
      {"a dropped update", {paid("c1", 250, "500_stars")}, {}, {Kind::missing_credit}},
      {"recorded, not credited", {paid("c1", 250, "500_stars")}, {recorded_only},
       {Kind::missing_credit}},
      {"a payload the rule refuses", {paid("c1", 50, "-100_stars")}, {}, {Kind::refused_payload}},
      {"an unreadable payload", {paid("c1", 50, "abc")}, {}, {Kind::refused_payload}},
      {"a refund not applied", {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {credited("c1", 50000, 250)}, {Kind::missing_refund}},
      {"refunded before the ledger heard of it", {paid("c1", 250, "500_stars"), refunded("c1", 250)},
       {}, {Kind::missing_refund}},
      {"refused and not refunded", {paid("c1", 250, "-1_stars")}, {refused_record},
       {Kind::refused_not_refunded}},
      {"refunded only in the ledger", {paid("c1", 250, "500_stars")}, {refunded_record},
       {Kind::refund_only_in_ledger}},
      {"other Stars", {paid("c1", 300, "500_stars")}, {credited("c1", 50000, 250)},
       {Kind::stars_differ}},
      {"another amount credited", {paid("c1", 250, "500_stars")}, {credited("c1", 40000, 250)},
       {Kind::amount_differs}},
      {"a charge Telegram does not list", {}, {credited("c1", 50000, 250)},
       {Kind::unknown_to_telegram}},
      {"an operator's credit has no charge", {}, {operator_credit}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kinds(app::compare_ledger(c.telegram, c.ledger)), c.expected) << c.name;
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
  for (const char* broken : {R"({"amount":1,"date":1,"source":{}})", R"({"id":"x","date":1,"source":{}})",
                             R"({"id":"x","amount":1,"date":1})", R"([1])"}) {
    EXPECT_THROW(app::parse_star_transaction(boost::json::parse(broken)), framework::Error) << broken;
  }
}

}  // namespace
