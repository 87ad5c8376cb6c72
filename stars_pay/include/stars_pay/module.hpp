#pragma once

// The Telegram Stars top-up module. The host loads it once with the table of its services; the
// loaded module holds its router, with the eight handlers registered in a fixed order, and the
// host values it bound when it was loaded.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/framework.hpp"
#include "host/services.hpp"
#include "host/session.hpp"

namespace stars_pay {

struct ReplenishBalanceState : framework::StatesGroup<"ReplenishBalanceState"> {
  FRAMEWORK_STATE(choosing_amount_stars);
  FRAMEWORK_STATE(waiting_for_payment_confirmation_stars);
  FRAMEWORK_STATE(entering_custom_amount_stars);
};

// Loads the module from the host's table and gives its router, which keeps it alive: what the
// host attaches (host::install). Throws host::LoadError as StarsPay::load does.
std::shared_ptr<framework::Router> load_router(const host::ModuleTable& host);

class StarsPay : public std::enable_shared_from_this<StarsPay> {
public:
  using ReplenishBalanceState = stars_pay::ReplenishBalanceState;

  // Binds the host's names and registers the handlers. Throws host::LoadError naming the first
  // host module or name that is missing; nothing is returned then, so no partly built router can
  // be attached.
  static std::shared_ptr<StarsPay> load(const host::ModuleTable& host);

  // The router to attach to the host's dispatcher; it keeps the module alive.
  [[nodiscard]] std::shared_ptr<framework::Router> shared_router();

  framework::Router router;

  /// Обработчик возврата в меню после инвойса: удаляет сообщение и создает новое меню.
  boost::asio::awaitable<void> back_to_pay_stars_after_invoice(
      const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
      host::Session session);

  /// Обработчик возврата в меню пополнения Stars
  boost::asio::awaitable<void> back_to_pay_stars(
      const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
      host::Session session);

  boost::asio::awaitable<void> process_callback_pay_stars(
      const framework::types::CallbackQuery& callback_query, framework::FSMContext& state,
      host::Session session);

  boost::asio::awaitable<void> process_amount_selection(
      const framework::types::CallbackQuery& callback_query, framework::FSMContext& state);

  boost::asio::awaitable<void> process_enter_custom_amount(
      const framework::types::CallbackQuery& callback_query, framework::FSMContext& state);

  boost::asio::awaitable<void> process_custom_amount_input(const framework::types::Message& message,
                                                           framework::FSMContext& state);

  boost::asio::awaitable<void> on_pre_checkout_query(
      const framework::PreCheckoutQuery& pre_checkout_query);

  boost::asio::awaitable<void> on_successful_payment(const framework::types::Message& message);

private:
  // The host's names, bound (copied) once at loading.
  struct Bindings {
    // config
    host::Rate RUB_TO_XTR = host::Rate::whole(1);
    std::string STARS_BOT_URL;
    // database
    host::AddUser add_user;
    host::CheckUserExists check_user_exists;
    host::AddPayment add_payment;
    host::GetKeyCount get_key_count;
    host::UpdateBalance update_balance;
    // handlers.payments.utils
    host::SendPaymentSuccessNotification send_payment_success_notification;
    // handlers.texts
    std::vector<host::PaymentOption> PAYMENT_OPTIONS;
    std::string AMOUNT_TEXT;
    std::string ENTER_SUM;
    std::string DEFAULT_PAYMENT_MESSAGE;
    // logger
    host::Logger logger;
    // handlers.buttons
    std::string BACK;
    std::string CUSTOM_AMOUNT;
    std::string STARS_BOT;
    std::string PAY;
    // handlers.utils
    host::EditOrSendMessage edit_or_send_message;
  };

  struct Private {};

public:
  StarsPay(Private /*only load() constructs*/, Bindings bindings) : names_(std::move(bindings)) {}

private:
  static Bindings bind(const host::ModuleTable& host);
  void register_handlers();

  boost::asio::awaitable<void> show_without_keyboard(
      const framework::types::CallbackQuery& callback_query, std::string_view text) const;

  // Logs at warning level why a typed amount got no invoice.
  void log_too_large(std::string_view typed, std::string_view why) const;

  // The invoice of a chosen amount, with the given label on its pay button.
  [[nodiscard]] framework::types::AnswerInvoiceParams build_invoice(
      std::int64_t amount, const std::string& pay_label) const;

  Bindings names_;
};

}  // namespace stars_pay
