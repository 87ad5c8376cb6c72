#pragma once

// The host's own screens, in front of the payment modules: the start screen with the user's
// balance and the choice of payment method, with one button per module, from which the module is
// entered (the Stars module on "pay_stars") and to which its back button returns ("pay"), and
// payment support.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/support.hpp"

#include "framework/router.hpp"
#include "host/install.hpp"
#include "host/logger.hpp"
#include "host/payment_events.hpp"

namespace host {
class Database;
}  // namespace host

namespace app {

inline constexpr const char* kStartCommand = "/start";
inline constexpr const char* kPayData = "pay";
inline constexpr const char* kStartData = "start";
inline constexpr const char* kPayStarsData = "pay_stars";

inline constexpr const char* kTopUpButton = "💳 Пополнить баланс";
inline constexpr const char* kStarsMethodButton = "⭐ Telegram Stars";
inline constexpr const char* kBackButton = "⬅️ Назад";
inline constexpr const char* kChooseMethodText = "Выберите способ оплаты:";

// "👋 Добро пожаловать!\nВаш баланс: 1234.50 ₽".
std::string start_text(std::int64_t balance_minor);

// The router to include in the dispatcher before the modules' routers. Its handlers take the
// host's session from the pipeline (host::session_middleware) and answer every callback query
// they handle. /paysupport and /terms are the host's too (support.hpp), and so is Telegram's
// refunded_payment message (refunds.hpp), whose refunds `payment_events` hears of when given.
// The payment-method screen offers `methods`, in their order, then the back button.
std::shared_ptr<framework::Router> make_host_screens(
    std::shared_ptr<host::Database> database, host::Logger logger,
    std::span<const host::PaymentMethod> methods, SupportDesk support = {},
    std::shared_ptr<host::PaymentEvents> payment_events = nullptr);

}  // namespace app
