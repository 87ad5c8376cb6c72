#pragma once

// The host's services as a feature module sees them: named values grouped by host module
// ("config", "database", "handlers.texts", ...). A module binds what it needs when it is loaded;
// each value is copied then, so a value replaced in the table afterwards is not seen.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/errors.hpp"
#include "host/charges_in_hand.hpp"
#include "host/config.hpp"
#include "host/logger.hpp"
#include "host/new_user.hpp"
#include "host/payment_events.hpp"
#include "host/texts.hpp"
#include "host/utils.hpp"

namespace host {

class Database;

// The signatures of the host operations, as they are provided in the table.
using GetKeyCount =
    std::function<boost::asio::awaitable<std::optional<std::int64_t>>(std::int64_t)>;
using CheckUserExists = std::function<boost::asio::awaitable<bool>(std::int64_t)>;
using AddUser = std::function<boost::asio::awaitable<void>(AddUserParams)>;
using AddPayment = std::function<boost::asio::awaitable<void>(std::int64_t, double, std::string)>;
using UpdateBalance = std::function<boost::asio::awaitable<void>(std::int64_t, double)>;
using SendPaymentSuccessNotification =
    std::function<boost::asio::awaitable<void>(std::int64_t, double)>;
using EditOrSendMessage = std::function<boost::asio::awaitable<void>(EditOrSendParams)>;

// Loading a module failed: a host module or one of its names is not provided, or has another
// type than the module expects. The text names the module and the name.
class LoadError : public framework::Error {
public:
  using framework::Error::Error;
};

class ModuleTable {
public:
  template <class T>
  void provide(const std::string& module, const std::string& name, T value) {
    modules_[module].insert_or_assign(name, std::any(std::move(value)));
  }
  // Makes a whole host module absent, or one name of it.
  void remove_module(const std::string& module) { modules_.erase(module); }
  void remove(const std::string& module, const std::string& name);

  [[nodiscard]] bool has_module(std::string_view module) const;

  // A copy of the value; LoadError when it is absent or of another type.
  template <class T>
  [[nodiscard]] T bind(std::string_view module, std::string_view name) const {
    const std::any& value = find(module, name);
    if (const T* typed = std::any_cast<T>(&value)) return *typed;
    throw_wrong_type(module, name, typeid(T), value.type());
  }

  // For a name a module can do without: a copy of the value, or `fallback` when the host
  // module or the name is absent; LoadError when it is provided with another type.
  template <class T>
  [[nodiscard]] T bind_or(std::string_view module, std::string_view name, T fallback) const {
    const std::any* value = find_if_provided(module, name);
    if (value == nullptr) return fallback;
    if (const T* typed = std::any_cast<T>(value)) return *typed;
    throw_wrong_type(module, name, typeid(T), value->type());
  }

private:
  [[nodiscard]] const std::any& find(std::string_view module, std::string_view name) const;
  [[nodiscard]] const std::any* find_if_provided(std::string_view module,
                                                 std::string_view name) const;
  [[noreturn]] static void throw_wrong_type(std::string_view module, std::string_view name,
                                            const std::type_info& expected,
                                            const std::type_info& actual);

  std::map<std::string, std::map<std::string, std::any, std::less<>>, std::less<>> modules_;
};

class PaymentNotifier;

// The reference host's services, from which it builds the table it hands to its modules.
struct HostServices {
  Config config;
  std::shared_ptr<Database> database;
  // Where the payment step names the charge id of the payment message in hand; the adapters of
  // add_payment and update_balance pass it to the database. None: payments carry no charge id.
  std::shared_ptr<ChargesInHand> charges;
  Texts texts;
  Buttons buttons;
  Logger logger;
  std::shared_ptr<PaymentNotifier> notifier;
  // Told of each credit; none by default.
  std::shared_ptr<PaymentEvents> payment_events;
};

// The table of the host modules "config", "database", "handlers.payments.utils",
// "handlers.texts", "logger", "handlers.buttons" and "handlers.utils".
ModuleTable make_module_table(const HostServices& services);

}  // namespace host
