#include "host/database.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/open_database.hpp"
#include "host/payment_records.hpp"
#include "host/services.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/payment_notification.hpp"
#include "support/run_awaitable.hpp"

namespace {

using stars::testing::run_awaitable;

struct BindFailure {
  std::string name;
  std::function<void(host::ModuleTable&)> change;
  std::string message;
};

TEST(ModuleTableTest, BindCopiesTheValueOrNamesWhatIsMissing) {
  const BindFailure cases[] = {
      {"module not provided", [](host::ModuleTable& table) { table.remove_module("config"); },
       "host module 'config' is not provided"},
      {"name removed", [](host::ModuleTable& table) { table.remove("config", "RUB_TO_XTR"); },
       "host module 'config' has no name 'RUB_TO_XTR'"},
      {"wrong type", [](host::ModuleTable& table) { table.provide("config", "RUB_TO_XTR", 2); },
       "'config.RUB_TO_XTR' has type int, expected host::Rate"},
  };
  for (const auto& failure : cases) {
    SCOPED_TRACE(failure.name);
    host::ModuleTable table;
    table.provide("config", "RUB_TO_XTR", host::Rate::whole(3));
    ASSERT_EQ(table.bind<host::Rate>("config", "RUB_TO_XTR"), host::Rate::whole(3));

    failure.change(table);
    try {
      (void)table.bind<host::Rate>("config", "RUB_TO_XTR");
      ADD_FAILURE() << "bound";
    } catch (const host::LoadError& error) {
      EXPECT_EQ(error.what(), failure.message);
    }
  }
}

TEST(ModuleTableTest, RemovingTheLastNameKeepsTheModule) {
  host::ModuleTable table;
  table.provide("handlers.texts", "ENTER_SUM", std::string("x"));
  table.remove("handlers.texts", "ENTER_SUM");
  table.remove("absent", "ENTER_SUM");
  EXPECT_TRUE(table.has_module("handlers.texts"));
  EXPECT_FALSE(table.has_module("absent"));
  table.remove_module("handlers.texts");
  EXPECT_FALSE(table.has_module("handlers.texts"));
}

class HostModuleTableTest : public ::testing::Test {
protected:
  framework::testing::RecordingBot bot;
  host::HostServices services{
      .config = {.RUB_TO_XTR = host::Rate::fractional(1.5), .STARS_BOT_URL = "https://t.me/test"},
      .database = host::open_database("sqlite::memory:"),
      .notifier = std::make_shared<host::PaymentNotifier>(bot),
  };
};

struct ProvidedName {
  const char* module;
  const char* name;
  std::function<void(const host::ModuleTable&, const char*, const char*)> bind;
};

template <class T>
void bind_as(const host::ModuleTable& table, const char* module, const char* name) {
  (void)table.bind<T>(module, name);
}

TEST_F(HostModuleTableTest, ProvidesEveryNameWithItsType) {
  const ProvidedName names[] = {
      {"config", "RUB_TO_XTR", bind_as<host::Rate>},
      {"config", "STARS_BOT_URL", bind_as<std::string>},
      {"database", "get_key_count", bind_as<host::GetKeyCount>},
      {"database", "check_user_exists", bind_as<host::CheckUserExists>},
      {"database", "add_user", bind_as<host::AddUser>},
      {"database", "add_payment", bind_as<host::AddPayment>},
      {"database", "update_balance", bind_as<host::UpdateBalance>},
      {"handlers.payments.utils", "send_payment_success_notification",
       bind_as<host::SendPaymentSuccessNotification>},
      {"handlers.texts", "PAYMENT_OPTIONS", bind_as<std::vector<host::PaymentOption>>},
      {"handlers.texts", "AMOUNT_TEXT", bind_as<std::string>},
      {"handlers.texts", "ENTER_SUM", bind_as<std::string>},
      {"handlers.texts", "DEFAULT_PAYMENT_MESSAGE", bind_as<std::string>},
      {"logger", "logger", bind_as<host::Logger>},
      {"handlers.buttons", "BACK", bind_as<std::string>},
      {"handlers.buttons", "CUSTOM_AMOUNT", bind_as<std::string>},
      {"handlers.buttons", "STARS_BOT", bind_as<std::string>},
      {"handlers.buttons", "PAY", bind_as<std::string>},
      {"handlers.utils", "edit_or_send_message", bind_as<host::EditOrSendMessage>},
  };
  const auto table = host::make_module_table(services);
  for (const auto& provided : names) {
    SCOPED_TRACE(std::string(provided.module) + "." + provided.name);
    EXPECT_NO_THROW(provided.bind(table, provided.module, provided.name));
  }
}

TEST_F(HostModuleTableTest, ValuesAreTheServicesOwn) {
  services.texts.ENTER_SUM = "Сколько?";
  services.buttons.PAY = "Pay";
  const auto table = host::make_module_table(services);

  EXPECT_EQ(table.bind<host::Rate>("config", "RUB_TO_XTR"), host::Rate::fractional(1.5));
  EXPECT_EQ(table.bind<std::string>("config", "STARS_BOT_URL"), "https://t.me/test");
  EXPECT_EQ(table.bind<std::string>("handlers.texts", "ENTER_SUM"), "Сколько?");
  EXPECT_EQ(table.bind<std::vector<host::PaymentOption>>("handlers.texts", "PAYMENT_OPTIONS"),
            services.texts.PAYMENT_OPTIONS);
  EXPECT_EQ(table.bind<std::string>("handlers.buttons", "PAY"), "Pay");
  EXPECT_EQ(table.bind<std::string>("handlers.buttons", "BACK"), services.buttons.BACK);
}

TEST_F(HostModuleTableTest, OperationsReachTheServicesAndKeepThemAlive) {
  const auto table = host::make_module_table(services);
  const auto add_user = table.bind<host::AddUser>("database", "add_user");
  const auto check_user_exists = table.bind<host::CheckUserExists>("database", "check_user_exists");
  const auto get_key_count = table.bind<host::GetKeyCount>("database", "get_key_count");
  const auto add_payment = table.bind<host::AddPayment>("database", "add_payment");
  const auto update_balance = table.bind<host::UpdateBalance>("database", "update_balance");
  const auto notify = table.bind<host::SendPaymentSuccessNotification>(
      "handlers.payments.utils", "send_payment_success_notification");
  const auto edit_or_send =
      table.bind<host::EditOrSendMessage>("handlers.utils", "edit_or_send_message");

  // The module holds only what it bound; the host may have let go of its own references.
  const std::weak_ptr<host::Database> database = services.database;
  services.database.reset();
  services.notifier.reset();
  ASSERT_FALSE(database.expired());

  run_awaitable(add_user({.tg_id = 42, .first_name = "Anna"}));
  EXPECT_TRUE(run_awaitable(check_user_exists(42)));
  EXPECT_EQ(run_awaitable(get_key_count(42)), 0);
  run_awaitable(add_payment(42, 10, "stars"));
  run_awaitable(update_balance(42, 10));
  EXPECT_EQ(run_awaitable(database.lock()->get_balance_minor(42)), 1000);
  EXPECT_EQ(run_awaitable(database.lock()->list_payments(42)).size(), 1U);

  run_awaitable(notify(42, 10));
  framework::types::Message invoice{
      .message_id = 5, .chat = {.id = 42}, .invoice = framework::types::Invoice{.currency = "XTR"}};
  invoice.bot = &bot;
  run_awaitable(edit_or_send({.target_message = invoice, .text = "menu"}));
  EXPECT_EQ(bot.methods(), (std::vector<std::string>{"sendMessage", "sendMessage"}));
}

// The module's calls name no charge; the adapters pass the one in hand in the user's chat, so a
// payment handled twice is recorded and credited once, and another user's payment is not keyed
// by it.
TEST_F(HostModuleTableTest, AddPaymentAndUpdateBalanceCarryTheChargeInHand) {
  services.charges = std::make_shared<host::ChargesInHand>();
  const auto table = host::make_module_table(services);
  const auto add_payment = table.bind<host::AddPayment>("database", "add_payment");
  const auto update_balance = table.bind<host::UpdateBalance>("database", "update_balance");
  {
    const auto in_hand = services.charges->hold(42, "charge-1");
    for (int delivery = 0; delivery < 2; ++delivery) {
      run_awaitable(add_payment(42, 10, "stars"));
      run_awaitable(update_balance(42, 10));
    }
    run_awaitable(add_payment(43, 5, "stars"));
    run_awaitable(update_balance(43, 5));
  }
  const auto payments = run_awaitable(services.database->list_payments(42));
  ASSERT_EQ(payments.size(), 1U);
  EXPECT_EQ(payments[0].telegram_payment_charge_id, "charge-1");
  EXPECT_TRUE(payments[0].credited);
  EXPECT_EQ(run_awaitable(services.database->get_balance_minor(42)), 1000);
  EXPECT_EQ(run_awaitable(services.database->charge_state("charge-1")),
            host::ChargeState::credited);
  const auto others = run_awaitable(services.database->list_payments(43));
  ASSERT_EQ(others.size(), 1U);
  EXPECT_EQ(others[0].telegram_payment_charge_id, std::nullopt);
}

}  // namespace
