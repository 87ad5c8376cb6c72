// A refund applied to the ledger, on each engine: what it takes from the balance, what it leaves
// when it cannot be made, and that two refunds of one payment apply it once.

#include <algorithm>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database_engines.hpp"
#include "host/database.hpp"
#include "host/payment_records.hpp"
#include "support/run_awaitable.hpp"

namespace {

using host::ChargeState;
using stars::testing::run_awaitable;
using host::RefundOutcome;
using host::RefundRequest;
using host::testing::Engine;
using State = RefundOutcome::State;

class RefundTest : public host::testing::EngineTest {
protected:
  // User 7 has paid 5.00 under "credited" (credited) and 3.00 under "recorded" (not credited
  // yet), and spent all but `balance_minor` of the credit.
  void pay(std::int64_t balance_minor) {
    run_awaitable(database->add_payment(7, 5, "stars", "credited", 250));
    ASSERT_TRUE(run_awaitable(database->update_balance(7, 5, "credited")));
    run_awaitable(database->add_payment(7, 3, "stars", "recorded", 150));
    storage->execute("UPDATE balances SET balance_minor = " + std::to_string(balance_minor) +
                     " WHERE tg_id = 7");
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RefundTest, ::testing::Values(Engine::sqlite, Engine::postgresql),
                         host::testing::engine_name);

TEST_P(RefundTest, TakesWhatWasCreditedOnceOrChangesNothing) {
  struct Case {
    const char* name;
    std::int64_t balance_minor;
    RefundRequest request;
    State state;
    std::int64_t amount_minor;
    std::int64_t balance_after;
    ChargeState charge_after;
  };
  const std::vector<Case> cases = {
      {"a credited payment",
       500,
       {.telegram_payment_charge_id = "credited"},
       State::applied,
       500,
       0,
       ChargeState::refunded},
      {"a payment never credited takes nothing",
       500,
       {.telegram_payment_charge_id = "recorded"},
       State::applied,
       0,
       500,
       ChargeState::refunded},
      {"a balance spent below the amount",
       200,
       {.telegram_payment_charge_id = "credited"},
       State::would_go_negative,
       500,
       200,
       ChargeState::credited},
      {"a balance spent, allowed below zero",
       200,
       {.telegram_payment_charge_id = "credited", .allow_negative = true},
       State::applied,
       500,
       -300,
       ChargeState::refunded},
      {"a charge the ledger lacks",
       500,
       {.telegram_payment_charge_id = "elsewhere"},
       State::unknown_charge,
       0,
       500,
       ChargeState::unknown},
      {"a charge the ledger lacks, recorded for its user",
       500,
       {.telegram_payment_charge_id = "elsewhere", .unknown_charge_user = 7, .stars_paid = 40},
       State::applied,
       0,
       500,
       ChargeState::refunded},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    storage.emplace(GetParam());
    database = storage->open();
    pay(test.balance_minor);

    const RefundOutcome outcome = run_awaitable(database->apply_refund(test.request));
    EXPECT_EQ(outcome.state, test.state);
    if (test.state != State::unknown_charge) {
      EXPECT_EQ(outcome.tg_id, 7);
      EXPECT_EQ(outcome.amount_minor, test.amount_minor);
      EXPECT_EQ(outcome.balance_minor, test.balance_after);
      EXPECT_EQ(outcome.refunded_at.has_value(), test.state == State::applied);
    }
    EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), test.balance_after);
    const std::string& charge = test.request.telegram_payment_charge_id;
    EXPECT_EQ(run_awaitable(database->charge_state(charge)), test.charge_after);

    // A second refund finds the first: it takes nothing again.
    const RefundOutcome again = run_awaitable(database->apply_refund(test.request));
    EXPECT_EQ(again.state, test.state == State::applied ? State::already_refunded : test.state);
    EXPECT_EQ(again.refunded_at, test.state == State::applied ? outcome.refunded_at : std::nullopt);
    EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), test.balance_after);
    // A refunded payment is never credited, also when its payment message comes late.
    if (test.charge_after == ChargeState::refunded) {
      EXPECT_FALSE(run_awaitable(database->update_balance(7, 5, charge)));
      EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), test.balance_after);
    }
  }
}

// The operator's refund and the bot's handling of Telegram's refunded payment, in two processes
// at once: each credit is taken back once.
TEST_P(RefundTest, TwoRefundsAtOnceTakeTheCreditBackOnce) {
  const auto other = storage->open();
  constexpr int kPayments = 20;
  for (int payment = 0; payment < kPayments; ++payment) {
    const std::string charge = "charge-" + std::to_string(payment);
    run_awaitable(database->add_payment(7, 1, "stars", charge));
    ASSERT_TRUE(run_awaitable(database->update_balance(7, 1, charge)));
  }
  for (int payment = 0; payment < kPayments; ++payment) {
    const RefundRequest request{.telegram_payment_charge_id = "charge-" + std::to_string(payment)};
    auto refund_in = [&](host::Database& process) {
      return std::async(std::launch::async,
                        [&] { return run_awaitable(process.apply_refund(request)).state; });
    };
    auto first = refund_in(*database);
    auto second = refund_in(*other);
    const std::vector<State> states = {first.get(), second.get()};
    EXPECT_EQ(std::count(states.begin(), states.end(), State::applied), 1)
        << request.telegram_payment_charge_id;
  }
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 0);
}

}  // namespace
