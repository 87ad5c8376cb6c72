#include "host/notice_outbox.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "database_engines.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/payment_notification.hpp"
#include "host/pipeline.hpp"
#include "host/services.hpp"
#include "support/run_awaitable.hpp"

namespace {

using host::testing::Engine;
using stars::testing::run_awaitable;
using namespace std::chrono_literals;

// The notices of credited payments on each engine: written by the credit that credited, sent by
// one of the processes sharing the database.
class NoticeOutboxTest : public host::testing::EngineTest {
protected:
  // Records and credits a payment as the update pipeline does, under its charge id.
  bool credit(std::int64_t tg_id, double amount, const std::string& charge_id,
              std::optional<std::int64_t> paid_in_chat = std::nullopt) {
    run_awaitable(database->add_payment(tg_id, amount, "stars", charge_id));
    return run_awaitable(database->update_balance(tg_id, amount, charge_id, paid_in_chat));
  }

  std::string state_of(const std::string& charge_id) {
    return storage->scalar("SELECT state || '|' || COALESCE(last_error, '') FROM payment_notices "
                           "WHERE telegram_payment_charge_id = '" +
                           charge_id + "'");
  }

  std::vector<std::int64_t> chats_told(const framework::testing::RecordingBot& bot) const {
    std::vector<std::int64_t> chats;
    for (const auto& message : bot.calls_of<framework::SendMessageParams>()) {
      chats.push_back(message.chat_id);
    }
    return chats;
  }

  framework::testing::RecordingBot bot;
};

TEST_P(NoticeOutboxTest, OnlyTheCallThatCreditsWritesANotice) {
  EXPECT_TRUE(credit(7, 500, "credited"));
  EXPECT_FALSE(run_awaitable(database->update_balance(7, 500, "credited")));
  // Another process (a replica, reconcile) crediting the same payment.
  EXPECT_FALSE(run_awaitable(storage->open()->update_balance(7, 500, "credited")));

  run_awaitable(database->add_payment(7, 100, "stars", "refunded"));
  run_awaitable(database->apply_refund({.telegram_payment_charge_id = "refunded"}));
  EXPECT_FALSE(run_awaitable(database->update_balance(7, 100, "refunded")));

  run_awaitable(database->refuse_payment(
      {.tg_id = 7, .telegram_payment_charge_id = "refused", .reason = "payload \"x\""}));
  EXPECT_FALSE(run_awaitable(database->update_balance(7, 100, "refused")));

  const std::vector<host::PaymentNotice> pending{
      {.telegram_payment_charge_id = "credited", .tg_id = 7, .amount_minor = 50000}};
  EXPECT_EQ(run_awaitable(database->pending_notices()), pending);
  EXPECT_EQ(run_awaitable(database->get_balance_minor(7)), 50000);
}

TEST_P(NoticeOutboxTest, EachNoticeHasOneSenderAmongTheProcessesSharingTheDatabase) {
  credit(1, 100, "charge-1");
  credit(2, 200, "charge-2");
  const std::shared_ptr<host::Database> other_process = storage->open();
  framework::testing::RecordingBot other_bot;
  host::NoticeOutbox mine(bot, database);
  host::NoticeOutbox theirs(other_bot, other_process);

  EXPECT_TRUE(run_awaitable(theirs.deliver("charge-1")));
  EXPECT_FALSE(run_awaitable(mine.deliver("charge-1"))) << "sent already";
  EXPECT_EQ(run_awaitable(mine.deliver_pending()), 1U);
  EXPECT_EQ(run_awaitable(theirs.deliver_pending()), 0U);
  EXPECT_EQ(chats_told(other_bot), std::vector<std::int64_t>{1});
  EXPECT_EQ(chats_told(bot), std::vector<std::int64_t>{2});

  // A notice another process is sending is left to it; one whose sender died while sending (its
  // claim ran out) is sent.
  credit(3, 300, "held");
  credit(4, 400, "abandoned");
  ASSERT_TRUE(run_awaitable(other_process->claim_notice("held", 10min)));
  ASSERT_TRUE(run_awaitable(other_process->claim_notice("abandoned", 0ms)));
  EXPECT_FALSE(run_awaitable(mine.deliver("held")));
  EXPECT_EQ(run_awaitable(mine.deliver_pending()), 1U);
  EXPECT_EQ(chats_told(bot), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(state_of("held"), "pending|");
  EXPECT_EQ(state_of("abandoned"), "sent|");
}

TEST_P(NoticeOutboxTest, RefusalsAreFinalOtherFailuresAreTriedAgain) {
  constexpr std::int64_t kGroup = -1005;
  const struct {
    std::int64_t user;
    int error_code;  // 0: Telegram accepts the notice
    const char* description;
    std::optional<std::int64_t> paid_in_chat;
    const char* state_after;
  } cases[] = {
      {1, 0, "", std::nullopt, "sent|"},
      {2, 403, "Forbidden: bot was blocked by the user", std::nullopt,
       "refused|Forbidden: bot was blocked by the user"},
      {3, 400, "Bad Request: chat not found", std::nullopt, "refused|Bad Request: chat not found"},
      {4, 429, "Too Many Requests: retry after 5", std::nullopt,
       "pending|Too Many Requests: retry after 5"},
      {5, 500, "Internal Server Error", std::nullopt, "pending|Internal Server Error"},
      // Paid in a group by a user who never started the bot: the group is told instead.
      {6, 403, "Forbidden: bot can't initiate conversation with a user", kGroup, "sent|"},
  };
  std::map<std::int64_t, std::pair<int, std::string>> failures;
  for (const auto& c : cases) {
    credit(c.user, 100.0 * static_cast<double>(c.user), "charge-" + std::to_string(c.user),
           c.paid_in_chat);
    if (c.error_code != 0) failures[c.user] = {c.error_code, c.description};
  }
  // Each chat answers as its case says, in whatever order the notices are sent.
  bot.on_call([&](const framework::testing::RecordedCall& call) {
    const auto& message = std::get<framework::SendMessageParams>(call.params);
    if (auto found = failures.find(message.chat_id); found != failures.end()) {
      bot.fail("sendMessage", found->second.second, 1, found->second.first);
    }
  });
  host::NoticeOutbox outbox(bot, database);

  EXPECT_EQ(run_awaitable(outbox.deliver_pending()), 2U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    EXPECT_EQ(state_of("charge-" + std::to_string(c.user)), c.state_after);
  }
  const auto told = bot.calls_of<framework::SendMessageParams>();
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().chat_id, kGroup);
  EXPECT_EQ(told.back().text, host::payment_success_text(60000));

  // Next time only what failed otherwise is sent again.
  failures.clear();
  bot.clear();
  EXPECT_EQ(run_awaitable(outbox.deliver_pending()), 2U);
  EXPECT_EQ(chats_told(bot), (std::vector<std::int64_t>{4, 5}));
  EXPECT_TRUE(run_awaitable(database->pending_notices()).empty());
}

// While the bot runs, a notice left pending (its credit committed but the answer was lost, so the
// update was skipped as credited when it ran again) goes out without waiting for a restart.
TEST_P(NoticeOutboxTest, RunSendsWhatIsLeftPendingWhileItRuns) {
  host::NoticeOutbox outbox(bot, database, {.interval = 10ms});
  const auto credit_later_and_stop = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await database->add_payment(7, 500, "stars", "charge-7");
    co_await database->update_balance(7, 500, "charge-7");
    while (bot.calls().empty()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    outbox.stop();
  };
  using namespace boost::asio::experimental::awaitable_operators;
  run_awaitable(outbox.run() && credit_later_and_stop());
  EXPECT_EQ(chats_told(bot), std::vector<std::int64_t>{7});
  EXPECT_EQ(state_of("charge-7"), "sent|");
}

// Another process acts on a payment after the bot recorded it and before the bot credited it:
// reconcile --apply credits it (and tells the user), or the operator refunds it
// (`stars-bot refund`). The bot's credit then does nothing, so the bot sends no credit notice of
// its own; a refunded payment stays refunded in the ledger, not refused.
TEST_P(NoticeOutboxTest, WhatAnotherProcessDidBetweenRecordAndCreditIsNotAnnouncedAgain) {
  constexpr std::int64_t kUser = 42;
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<void>(host::Database&, framework::Bot&)> meanwhile;
    std::size_t notices;  // the credit notices the user gets from both processes
    host::ChargeState state_after;
    std::int64_t balance_after;
  };
  const Case cases[] = {
      {"reconcile credits it",
       [](host::Database& other, framework::Bot& other_bot) -> boost::asio::awaitable<void> {
         EXPECT_TRUE(co_await other.update_balance(kUser, 500.0, "charge-1"));
         host::NoticeOutbox outbox(other_bot,
                                   std::shared_ptr<host::Database>(&other, [](auto*) {}));
         EXPECT_TRUE(co_await outbox.deliver("charge-1"));
       },
       1, host::ChargeState::credited, 50000},
      {"the operator refunds it",
       [](host::Database& other, framework::Bot&) -> boost::asio::awaitable<void> {
         // Named: GCC 12 destroys a braced temporary in a co_await expression twice.
         host::RefundRequest refund{.telegram_payment_charge_id = "charge-1"};
         co_await other.apply_refund(std::move(refund));
       },
       0, host::ChargeState::refunded, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.emplace(GetParam());
    database = storage->open();
    const std::shared_ptr<host::Database> other = storage->open();
    framework::testing::RecordingBot bot;
    framework::testing::RecordingBot other_bot;
    const auto charges = std::make_shared<host::ChargesInHand>();
    const host::ModuleTable table = host::make_module_table(
        host::HostServices{.database = database,
                           .charges = charges,
                           .notifier = std::make_shared<host::PaymentNotifier>(
                               bot, std::make_shared<host::NoticeOutbox>(bot, database), charges)});
    const auto add_payment = table.bind<host::AddPayment>("database", "add_payment");
    const auto update_balance = table.bind<host::UpdateBalance>("database", "update_balance");
    const auto notify = table.bind<host::SendPaymentSuccessNotification>(
        "handlers.payments.utils", "send_payment_success_notification");
    const auto middleware = host::payment_once_middleware(database, charges, host::Logger());

    framework::types::Update update{.update_id = 1};
    update.message = framework::types::Message{
        .message_id = 1,
        .chat = {.id = kUser, .type = "private"},
        .from_user = framework::types::User{.id = kUser, .first_name = "Payer"},
        .successful_payment =
            framework::types::SuccessfulPayment{.currency = "XTR",
                                                .total_amount = 250,
                                                .invoice_payload = "500_stars",
                                                .telegram_payment_charge_id = "charge-1"}};
    framework::HandlerContext context(update, bot, std::nullopt, std::nullopt);
    // The module's steps, with the other process acting between the record and the credit.
    const std::function<boost::asio::awaitable<void>()> module =
        [&]() -> boost::asio::awaitable<void> {
      co_await add_payment(kUser, 500.0, "stars");
      co_await c.meanwhile(*other, other_bot);
      co_await update_balance(kUser, 500.0);
      co_await notify(kUser, 500.0);
    };
    run_awaitable(middleware(update, context, module));

    EXPECT_EQ(bot.calls_of<framework::SendMessageParams>().size() +
                  other_bot.calls_of<framework::SendMessageParams>().size(),
              c.notices);
    EXPECT_EQ(run_awaitable(database->charge_state("charge-1")), c.state_after);
    EXPECT_EQ(run_awaitable(database->get_balance_minor(kUser)).value_or(0), c.balance_after);
    const auto payment = run_awaitable(database->find_payment("charge-1"));
    ASSERT_TRUE(payment);
    EXPECT_EQ(payment->refusal, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, NoticeOutboxTest,
                         ::testing::Values(Engine::sqlite, Engine::postgresql),
                         host::testing::engine_name);

}  // namespace
