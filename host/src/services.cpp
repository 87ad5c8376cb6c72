#include "host/database.hpp"

#include <utility>

#include <boost/core/demangle.hpp>
#include <fmt/format.h>

#include "host/money.hpp"
#include "host/new_user.hpp"
#include "host/services.hpp"
#include "host/payment_notification.hpp"

namespace host {

void ModuleTable::remove(const std::string& module, const std::string& name) {
  if (auto found = modules_.find(module); found != modules_.end()) found->second.erase(name);
}

bool ModuleTable::has_module(std::string_view module) const { return modules_.contains(module); }

const std::any& ModuleTable::find(std::string_view module, std::string_view name) const {
  auto found_module = modules_.find(module);
  if (found_module == modules_.end()) {
    throw LoadError(fmt::format("host module '{}' is not provided", module));
  }
  auto found_name = found_module->second.find(name);
  if (found_name == found_module->second.end()) {
    throw LoadError(fmt::format("host module '{}' has no name '{}'", module, name));
  }
  return found_name->second;
}

const std::any* ModuleTable::find_if_provided(std::string_view module,
                                              std::string_view name) const {
  auto found_module = modules_.find(module);
  if (found_module == modules_.end()) return nullptr;
  auto found_name = found_module->second.find(name);
  return found_name == found_module->second.end() ? nullptr : &found_name->second;
}

void ModuleTable::throw_wrong_type(std::string_view module, std::string_view name,
                                   const std::type_info& expected, const std::type_info& actual) {
  throw LoadError(fmt::format("'{}.{}' has type {}, expected {}", module, name,
                              boost::core::demangle(actual.name()),
                              boost::core::demangle(expected.name())));
}

namespace {

// The operations are coroutines that take their owner by value: the frame keeps the database (or
// the notifier) alive until the operation ends, even if the function that started it is gone.
template <class Result, class Owner, class... Params, class... Args>
boost::asio::awaitable<Result> call_holding(
    std::shared_ptr<Owner> owner, boost::asio::awaitable<Result> (Owner::*operation)(Params...),
    Args... args) {
  if (!owner) throw framework::Error("the host service behind this operation is not provided");
  co_return co_await ((*owner).*operation)(std::move(args)...);
}

template <class Result, class Owner, class... Params, class... Args>
boost::asio::awaitable<Result> call_holding(
    std::shared_ptr<Owner> owner,
    boost::asio::awaitable<Result> (Owner::*operation)(Params...) const, Args... args) {
  if (!owner) throw framework::Error("the host service behind this operation is not provided");
  co_return co_await ((*owner).*operation)(std::move(args)...);
}

// The charge id of the payment message being handled in the user's chat: the module's calls name
// none, the database records and credits a payment under it.
std::optional<std::string> charge_in_hand(const std::shared_ptr<ChargesInHand>& charges,
                                          std::int64_t tg_id) {
  if (!charges) return std::nullopt;
  return charges->find(tg_id);
}

std::optional<std::int64_t> stars_in_hand(const std::shared_ptr<ChargesInHand>& charges,
                                          std::int64_t tg_id) {
  if (!charges) return std::nullopt;
  return charges->stars_paid(tg_id);
}

// The module's update_balance knows nothing of whether this call was the one that credited; the
// payment events hear of it when it was, once the database has committed it.
boost::asio::awaitable<void> credit_in_hand(std::shared_ptr<Database> database,
                                            std::shared_ptr<PaymentEvents> events,
                                            std::int64_t tg_id, double amount,
                                            std::optional<std::string> charge_id,
                                            std::optional<std::int64_t> stars_paid,
                                            std::optional<std::int64_t> paid_in_chat) {
  if (!database) throw framework::Error("the host service behind this operation is not provided");
  const bool payment = charge_id.has_value();
  const bool credited =
      co_await database->update_balance(tg_id, amount, std::move(charge_id), paid_in_chat);
  if (credited && payment && events)
    events->credited(to_minor_units(amount), stars_paid.value_or(0));
}

void provide_database(ModuleTable& table, const std::shared_ptr<Database>& database,
                      const std::shared_ptr<ChargesInHand>& charges,
                      const std::shared_ptr<PaymentEvents>& payment_events) {
  const std::string module = "database";
  table.provide(module, "get_key_count", GetKeyCount([database](std::int64_t tg_id) {
                  return call_holding(database, &Database::get_key_count, tg_id);
                }));
  table.provide(module, "check_user_exists", CheckUserExists([database](std::int64_t tg_id) {
                  return call_holding(database, &Database::check_user_exists, tg_id);
                }));
  table.provide(module, "add_user", AddUser([database](AddUserParams params) {
                  return call_holding(database, &Database::add_user, std::move(params));
                }));
  table.provide(
      module, "add_payment",
      AddPayment([database, charges](std::int64_t tg_id, double amount, std::string system) {
        return call_holding(database, &Database::add_payment, tg_id, amount, std::move(system),
                            charge_in_hand(charges, tg_id), stars_in_hand(charges, tg_id));
      }));
  table.provide(
      module, "update_balance",
      UpdateBalance([database, charges, payment_events](std::int64_t tg_id, double amount) {
        return credit_in_hand(database, payment_events, tg_id, amount,
                              charge_in_hand(charges, tg_id), stars_in_hand(charges, tg_id),
                              charges ? charges->paid_in_chat(tg_id) : std::nullopt);
      }));
}

}  // namespace

ModuleTable make_module_table(const HostServices& services) {
  ModuleTable table;

  table.provide("config", "RUB_TO_XTR", services.config.RUB_TO_XTR);
  table.provide("config", "STARS_BOT_URL", services.config.STARS_BOT_URL);

  provide_database(table, services.database, services.charges, services.payment_events);

  table.provide("handlers.payments.utils", "send_payment_success_notification",
                SendPaymentSuccessNotification([notifier = services.notifier](std::int64_t user_id,
                                                                              double amount) {
                  return call_holding(notifier, &PaymentNotifier::send_payment_success_notification,
                                      user_id, amount);
                }));

  const Texts& texts = services.texts;
  table.provide("handlers.texts", "PAYMENT_OPTIONS", texts.PAYMENT_OPTIONS);
  table.provide("handlers.texts", "AMOUNT_TEXT", texts.AMOUNT_TEXT);
  table.provide("handlers.texts", "ENTER_SUM", texts.ENTER_SUM);
  table.provide("handlers.texts", "DEFAULT_PAYMENT_MESSAGE", texts.DEFAULT_PAYMENT_MESSAGE);

  table.provide("logger", "logger", services.logger);

  const Buttons& buttons = services.buttons;
  table.provide("handlers.buttons", "BACK", buttons.BACK);
  table.provide("handlers.buttons", "CUSTOM_AMOUNT", buttons.CUSTOM_AMOUNT);
  table.provide("handlers.buttons", "STARS_BOT", buttons.STARS_BOT);
  table.provide("handlers.buttons", "PAY", buttons.PAY);

  table.provide("handlers.utils", "edit_or_send_message", EditOrSendMessage(&edit_or_send_message));

  return table;
}

}  // namespace host
