#include "app/host_screens.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/refunds.hpp"
#include "framework/bot.hpp"
#include "framework/command.hpp"
#include "framework/fsm_context.hpp"
#include "framework/keyboard.hpp"
#include "framework/magic_filter.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/new_user.hpp"
#include "host/session.hpp"
#include "host/utils.hpp"

namespace app {

namespace {

using framework::types::CallbackQuery;
using framework::types::InlineKeyboardMarkup;
using framework::types::Message;

struct PaymentMethodButton {
  std::string text;
  std::string callback_data;
};

struct Screen {
  std::string text;
  InlineKeyboardMarkup keyboard;
};

Screen start_screen(std::int64_t balance_minor) {
  framework::InlineKeyboardBuilder builder;
  builder.row({.text = kTopUpButton, .callback_data = std::string(kPayData)});
  return {start_text(balance_minor), builder.as_markup()};
}

// One row per way to pay, in the order the bot offers them.
Screen payment_method_screen(const std::vector<PaymentMethodButton>& methods) {
  framework::InlineKeyboardBuilder builder;
  for (const auto& method : methods) {
    builder.row({.text = method.text, .callback_data = method.callback_data});
  }
  builder.row({.text = kBackButton, .callback_data = std::string(kStartData)});
  return {kChooseMethodText, builder.as_markup()};
}

boost::asio::awaitable<std::int64_t> balance_of(host::Database& database, std::int64_t tg_id) {
  const std::optional<std::int64_t> stored = co_await database.get_balance_minor(tg_id);
  co_return stored.value_or(0);
}

// Shows the screen in place of the message the button was on; a query without an accessible
// message (too old, or inline) gets a new message in the user's chat.
boost::asio::awaitable<void> show(const CallbackQuery& query, Screen screen) {
  if (query.message && query.message->date != 0) {
    host::EditOrSendParams params{.target_message = *query.message,
                                  .text = std::move(screen.text),
                                  .reply_markup = std::move(screen.keyboard)};
    if (params.target_message.bot == nullptr) params.target_message.bot = query.bot;
    co_await host::edit_or_send_message(std::move(params));
    co_return;
  }
  framework::SendMessageParams params{.chat_id = query.from_user.id,
                                      .text = std::move(screen.text),
                                      .reply_markup = std::move(screen.keyboard)};
  co_await query.bot->send_message(std::move(params));
}

struct HostScreens {
  std::shared_ptr<host::Database> database;
  host::Logger logger;
  std::vector<PaymentMethodButton> methods;
};

// The handlers are free coroutines holding the screens by shared_ptr, so that their frames own
// what they use whatever happens to the router's copy of the closure.
boost::asio::awaitable<void> on_start(std::shared_ptr<HostScreens> screens, const Message& message,
                                      framework::FSMContext& state, host::Session session) {
  const std::int64_t user_id = message.from_user ? message.from_user->id : message.chat.id;
  if (message.from_user) {
    host::AddUserParams user{.tg_id = message.from_user->id,
                             .username = message.from_user->username,
                             .first_name = message.from_user->first_name,
                             .last_name = message.from_user->last_name,
                             .language_code = message.from_user->language_code,
                             .is_bot = message.from_user->is_bot,
                             .session = session};
    co_await screens->database->add_user(std::move(user));
  }
  // /start leaves whatever the user was in the middle of (typing an amount, say).
  co_await state.clear();
  const std::int64_t balance = co_await balance_of(*screens->database, user_id);
  Screen screen = start_screen(balance);
  framework::types::AnswerParams params{.reply_markup = std::move(screen.keyboard)};
  co_await message.answer(std::move(screen.text), std::move(params));
}

boost::asio::awaitable<void> on_start_button(std::shared_ptr<HostScreens> screens,
                                             const CallbackQuery& query,
                                             framework::FSMContext& state) {
  co_await host::answer_pressed_button(query, screens->logger);
  co_await state.clear();
  const std::int64_t balance = co_await balance_of(*screens->database, query.from_user.id);
  co_await show(query, start_screen(balance));
}

boost::asio::awaitable<void> on_pay_button(std::shared_ptr<HostScreens> screens,
                                           const CallbackQuery& query) {
  co_await host::answer_pressed_button(query, screens->logger);
  co_await show(query, payment_method_screen(screens->methods));
}

}  // namespace

std::string start_text(std::int64_t balance_minor) {
  return fmt::format("👋 Добро пожаловать!\nВаш баланс: {} ₽",
                     host::format_minor_units(balance_minor));
}

std::shared_ptr<framework::Router> make_host_screens(
    std::shared_ptr<host::Database> database, host::Logger logger,
    std::span<const host::PaymentMethod> methods, SupportDesk support,
    std::shared_ptr<host::PaymentEvents> payment_events) {
  std::vector<PaymentMethodButton> buttons;
  for (const auto& method : methods) buttons.push_back({method.button_text, method.callback_data});
  auto screens = std::make_shared<HostScreens>(HostScreens{database, logger, std::move(buttons)});
  auto router = std::make_shared<framework::Router>("host_screens");
  using framework::F;
  router->message.register_(
      [screens](const Message& message, framework::FSMContext& state, host::Session session) {
        return on_start(screens, message, state, session);
      },
      framework::Command(kStartCommand));
  router->callback_query.register_(
      [screens](const CallbackQuery& query, framework::FSMContext& state) {
        return on_start_button(screens, query, state);
      },
      F.data == kStartData);
  router->callback_query.register_(
      [screens](const CallbackQuery& query) { return on_pay_button(screens, query); },
      F.data == kPayData);
  // Telegram's refunded_payment message, before anything a conversation's state could take it for.
  register_refunds(*router, database, logger, std::move(payment_events));
  register_support(*router, std::move(database), std::move(logger), std::move(support));
  return router;
}

}  // namespace app
