#include "stars_pay/module.hpp"

namespace stars_pay {

using framework::F;
using framework::bind_handler;

namespace {
// Telegram's own bot for buying Stars, for a host that has no setting for the link.
constexpr const char* kDefaultStarsBotUrl = "https://t.me/PremiumBot";
}  // namespace

StarsPay::Bindings StarsPay::bind(const host::ModuleTable& host) {
  // In the order the module takes them; the first one missing stops loading.
  Bindings names{
      .RUB_TO_XTR = host.bind<host::Rate>("config", "RUB_TO_XTR"),
      .STARS_BOT_URL = host.bind_or<std::string>("config", "STARS_BOT_URL", kDefaultStarsBotUrl),
      .add_user = host.bind<host::AddUser>("database", "add_user"),
      .check_user_exists = host.bind<host::CheckUserExists>("database", "check_user_exists"),
      .add_payment = host.bind<host::AddPayment>("database", "add_payment"),
      .get_key_count = host.bind<host::GetKeyCount>("database", "get_key_count"),
      .update_balance = host.bind<host::UpdateBalance>("database", "update_balance"),
      .send_payment_success_notification = host.bind<host::SendPaymentSuccessNotification>(
          "handlers.payments.utils", "send_payment_success_notification"),
      .PAYMENT_OPTIONS =
          host.bind<std::vector<host::PaymentOption>>("handlers.texts", "PAYMENT_OPTIONS"),
      .AMOUNT_TEXT = host.bind<std::string>("handlers.texts", "AMOUNT_TEXT"),
      .ENTER_SUM = host.bind<std::string>("handlers.texts", "ENTER_SUM"),
      .DEFAULT_PAYMENT_MESSAGE =
          host.bind<std::string>("handlers.texts", "DEFAULT_PAYMENT_MESSAGE"),
      .logger = host.bind<host::Logger>("logger", "logger"),
      .BACK = host.bind<std::string>("handlers.buttons", "BACK"),
      .CUSTOM_AMOUNT = host.bind<std::string>("handlers.buttons", "CUSTOM_AMOUNT"),
      .STARS_BOT = host.bind<std::string>("handlers.buttons", "STARS_BOT"),
      .PAY = host.bind<std::string>("handlers.buttons", "PAY"),
      .edit_or_send_message =
          host.bind<host::EditOrSendMessage>("handlers.utils", "edit_or_send_message"),
  };
  return names;
}

std::shared_ptr<StarsPay> StarsPay::load(const host::ModuleTable& host) {
  auto module = std::make_shared<StarsPay>(Private{}, bind(host));
  module->register_handlers();
  return module;
}

std::shared_ptr<framework::Router> load_router(const host::ModuleTable& host) {
  return StarsPay::load(host)->shared_router();
}

std::shared_ptr<framework::Router> StarsPay::shared_router() {
  return {shared_from_this(), &router};
}

void StarsPay::register_handlers() {
  router.callback_query.register_(bind_handler(this, &StarsPay::back_to_pay_stars_after_invoice),
                                  F.data == "back_to_pay_stars_after_invoice");
  router.callback_query.register_(bind_handler(this, &StarsPay::back_to_pay_stars),
                                  F.data == "back_to_pay_stars");
  router.callback_query.register_(bind_handler(this, &StarsPay::process_callback_pay_stars),
                                  F.data == "pay_stars");
  router.callback_query.register_(bind_handler(this, &StarsPay::process_amount_selection),
                                  F.data.startswith("stars_amount|"));
  router.callback_query.register_(bind_handler(this, &StarsPay::process_enter_custom_amount),
                                  F.data == "enter_custom_amount_stars");
  // A message that carries a successful payment must reach on_successful_payment even while
  // the user is typing an amount: otherwise it would be answered as a wrong amount and the
  // payment never credited.
  router.message.register_(bind_handler(this, &StarsPay::process_custom_amount_input),
                           ReplenishBalanceState::entering_custom_amount_stars &
                               ~F.successful_payment);
  router.pre_checkout_query.register_(bind_handler(this, &StarsPay::on_pre_checkout_query));
  router.message.register_(bind_handler(this, &StarsPay::on_successful_payment),
                           F.successful_payment);
}

}  // namespace stars_pay
