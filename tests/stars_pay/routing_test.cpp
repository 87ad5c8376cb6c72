#include "stars_pay/module.hpp"

#include <gtest/gtest.h>

#include "fake_host.hpp"
#include "support/run_awaitable.hpp"

namespace {

using framework::types::Update;
using stars::testing::FakeHost;
using stars_pay::ReplenishBalanceState;

// The index of the registration that takes the event, or -1.
template <class Event>
int selected(const framework::Observer<Event>& observer, const Update& update, const Event& event,
             framework::testing::RecordingBot& bot, std::optional<std::string> raw_state) {
  framework::HandlerContext context(update, bot, std::nullopt, std::move(raw_state));
  const auto* registration = observer.select(event, context);
  if (registration == nullptr) return -1;
  return static_cast<int>(registration - observer.registrations().data());
}

class Routing : public ::testing::Test {
protected:
  void SetUp() override { host.load(); }
  FakeHost host;
};

TEST_F(Routing, RegistersEightHandlersOnTheirObservers) {
  const auto& router = host.module->router;
  EXPECT_EQ(router.callback_query.registrations().size(), 5u);
  EXPECT_EQ(router.message.registrations().size(), 2u);
  EXPECT_EQ(router.pre_checkout_query.registrations().size(), 1u);
  EXPECT_FALSE(router.pre_checkout_query.registrations()[0].filter.has_value());
}

TEST_F(Routing, CallbackDataReachesTheHandlerOfItsRow) {
  struct Case {
    std::optional<std::string> data;
    int row;  // index among the callback-query registrations, -1 for none
  };
  const Case cases[] = {
      {"back_to_pay_stars_after_invoice", 0},
      {"back_to_pay_stars", 1},
      {"pay_stars", 2},
      {"stars_amount|500", 3},
      {"stars_amount|", 3},
      {"stars_amount|abc", 3},
      {"stars_amount|1|2", 3},
      {"enter_custom_amount_stars", 4},
      {"pay_stars ", -1},
      {" pay_stars", -1},
      {"PAY_STARS", -1},
      {"pay_stars_more", -1},
      {"back_to_pay_stars_after_invoice ", -1},
      {"stars_amount", -1},
      {"Stars_amount|500", -1},
      {"pay", -1},
      {"", -1},
      {std::nullopt, -1},
  };
  for (const auto& [data, row] : cases) {
    Update update;
    update.callback_query = host.callback_query("", host.menu_message());
    update.callback_query->data = data;
    EXPECT_EQ(selected(host.module->router.callback_query, update, *update.callback_query, host.bot,
                       std::nullopt),
              row)
        << "data: " << data.value_or("<absent>");
  }
}

TEST_F(Routing, MessagesReachTheAmountInputOnlyInItsStateAndPaymentsAlways) {
  const std::string entering = ReplenishBalanceState::entering_custom_amount_stars.state();
  const std::string choosing = ReplenishBalanceState::choosing_amount_stars.state();
  const std::string waiting = ReplenishBalanceState::waiting_for_payment_confirmation_stars.state();
  struct Case {
    const char* what;
    std::optional<std::string> state;
    bool text;
    bool payment;
    int row;  // 0: process_custom_amount_input, 1: on_successful_payment, -1: none
  };
  const Case cases[] = {
      {"text while entering an amount", entering, true, false, 0},
      {"photo while entering an amount", entering, false, false, 0},
      {"payment while entering an amount", entering, false, true, 1},
      {"payment with no state", std::nullopt, false, true, 1},
      {"payment while choosing", choosing, false, true, 1},
      {"payment while waiting", waiting, false, true, 1},
      {"text with no state", std::nullopt, true, false, -1},
      {"text while choosing", choosing, true, false, -1},
      {"text while waiting", waiting, true, false, -1},
      {"text in another group's state", std::string("OtherGroup:entering_custom_amount_stars"),
       true, false, -1},
  };
  for (const auto& c : cases) {
    Update update;
    update.message.emplace();
    update.message->chat.id = stars::testing::kChatId;
    if (c.text) update.message->text = "500";
    if (c.payment) {
      update.message->successful_payment =
          framework::types::SuccessfulPayment{.currency = "XTR", .invoice_payload = "500_stars"};
    }
    EXPECT_EQ(selected(host.module->router.message, update, *update.message, host.bot, c.state),
              c.row)
        << c.what;
  }
}

TEST_F(Routing, EveryPreCheckoutQueryReachesTheConfirmation) {
  for (const char* payload : {"500_stars", "", "foreign-invoice"}) {
    Update update;
    update.pre_checkout_query = framework::PreCheckoutQuery{
        .id = "q", .from_user = {.id = 1}, .currency = "USD", .invoice_payload = payload};
    EXPECT_EQ(selected(host.module->router.pre_checkout_query, update, *update.pre_checkout_query,
                       host.bot, std::nullopt),
              0);
  }
}

TEST_F(Routing, APaymentWhileTypingAnAmountIsCreditedNotRefused) {
  host.set_stored_state(ReplenishBalanceState::entering_custom_amount_stars);
  EXPECT_EQ(host.pay("500_stars"), framework::UpdateOutcome::handled);
  ASSERT_EQ(host.payments.size(), 1u);
  EXPECT_EQ(host.balance_updates.size(), 1u);
  EXPECT_TRUE(host.bot.calls_of<framework::SendMessageParams>().empty())
      << "the payment must not be answered as a wrong amount";
  EXPECT_EQ(host.stored_state(), ReplenishBalanceState::entering_custom_amount_stars.state());
}

TEST_F(Routing, UpdatesNoHandlerTakesAreLeftAlone) {
  EXPECT_EQ(host.press("pay"), framework::UpdateOutcome::unhandled);
  EXPECT_EQ(host.type("hello"), framework::UpdateOutcome::unhandled);
  EXPECT_TRUE(host.journal.empty());
}

TEST(StateGroup, StoresGroupAndStateName) {
  EXPECT_EQ(ReplenishBalanceState::choosing_amount_stars.state(),
            "ReplenishBalanceState:choosing_amount_stars");
  EXPECT_EQ(ReplenishBalanceState::waiting_for_payment_confirmation_stars.state(),
            "ReplenishBalanceState:waiting_for_payment_confirmation_stars");
  EXPECT_EQ(ReplenishBalanceState::entering_custom_amount_stars.state(),
            "ReplenishBalanceState:entering_custom_amount_stars");
}

TEST(Loading, FailsAsAWholeWhenAHostModuleOrNameIsMissing) {
  struct Case {
    const char* module;
    const char* name;  // nullptr: the whole module is absent
  };
  const Case cases[] = {
      {"config", nullptr},
      {"config", "RUB_TO_XTR"},
      {"database", nullptr},
      {"database", "update_balance"},
      {"handlers.payments.utils", nullptr},
      {"handlers.texts", nullptr},
      {"handlers.texts", "ENTER_SUM"},
      {"logger", nullptr},
      {"handlers.buttons", "PAY"},
      {"handlers.utils", nullptr},
  };
  for (const auto& [module, name] : cases) {
    FakeHost host;
    auto table = host.table();
    if (name == nullptr) {
      table.remove_module(module);
    } else {
      table.remove(module, name);
    }
    try {
      auto loaded = stars_pay::StarsPay::load(table);
      ADD_FAILURE() << "loading succeeded without " << module << (name ? "." : "")
                    << (name ? name : "");
    } catch (const host::LoadError& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find(module), std::string::npos) << text;
      if (name != nullptr) {
        EXPECT_NE(text.find(name), std::string::npos) << text;
      }
    }
    // Nothing was attached, so nothing of the module answers.
    EXPECT_EQ(host.press("pay_stars"), framework::UpdateOutcome::unhandled);
  }
}

TEST(Loading, RefusesAHostValueOfAnotherType) {
  FakeHost host;
  auto table = host.table();
  table.provide("config", "RUB_TO_XTR", 2.5);
  EXPECT_THROW(stars_pay::StarsPay::load(table), host::LoadError);
}

TEST(Loading, TakesTheStarsBotLinkFromTheHostOrElseTelegramsOwnBot) {
  struct Case {
    std::optional<std::string> provided;  // absent: the host has no such name
    std::string link;
  };
  const Case cases[] = {{"https://t.me/test_stars_bot", "https://t.me/test_stars_bot"},
                        {std::nullopt, "https://t.me/PremiumBot"}};
  for (const auto& [provided, link] : cases) {
    FakeHost host;
    auto table = host.table();
    if (provided) {
      table.provide("config", "STARS_BOT_URL", *provided);
    } else {
      table.remove("config", "STARS_BOT_URL");
    }
    auto module = stars_pay::StarsPay::load(table);
    host.dispatcher.include_router(module->shared_router());
    host.press("pay_stars");
    ASSERT_EQ(host.shown.size(), 1u) << link;
    EXPECT_EQ(host.shown[0].reply_markup->inline_keyboard.at(0).at(0).url, link);
  }

  FakeHost host;
  auto table = host.table();
  table.provide("config", "STARS_BOT_URL", 42);
  EXPECT_THROW(stars_pay::StarsPay::load(table), host::LoadError) << "a link of another type";
}

TEST(Loading, BindsHostValuesOnceSoLaterChangesAreNotSeen) {
  FakeHost host;
  auto table = host.table();
  auto module = stars_pay::StarsPay::load(table);
  table.provide("handlers.texts", "AMOUNT_TEXT", std::string("changed later"));
  host.dispatcher.include_router(module->shared_router());
  host.press("pay_stars");
  ASSERT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.shown[0].text, host.texts.AMOUNT_TEXT);
}

TEST(Loading, RegisteredHandlersStayCallableDirectly) {
  FakeHost host;
  host.load();
  auto query = host.callback_query("anything", host.menu_message());
  auto state = host.context();
  stars::testing::run_awaitable(
      host.module->process_callback_pay_stars(query, state, host::Session{}));
  EXPECT_EQ(host.shown.size(), 1u);
  EXPECT_EQ(host.stored_state(), ReplenishBalanceState::choosing_amount_stars.state());
}

}  // namespace
