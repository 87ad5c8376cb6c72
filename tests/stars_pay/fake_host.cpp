#include "fake_host.hpp"

#include <fmt/format.h>

#include "stars_pay/amounts.hpp"
#include "support/run_awaitable.hpp"

namespace stars::testing {

using framework::types::CallbackQuery;
using framework::types::Message;
using framework::types::Update;

FakeHost::FakeHost() {
  bot.on_call([this](const framework::testing::RecordedCall& call) {
    journal.push_back("bot." + call.method);
  });
  dispatcher.add_middleware(
      [](const Update& update, framework::HandlerContext& context,
         const std::function<boost::asio::awaitable<void>()>& next)
          -> boost::asio::awaitable<void> {
        context.set(host::Session{nullptr, update.update_id});
        co_await next();
      },
      framework::supplies<host::Session>());
  dispatcher.on_error(
      [this](const Update&, std::exception_ptr error) { dispatcher_errors.push_back(error); });
}

// There is one slot per operation, so a second call for the same name replaces the first. The name
// must equal the first argument given to record(), such as "add_user"; another name stays in the
// map and does nothing.
void FakeHost::fail(const std::string& operation, std::function<void()> thrower) {
  failures_[operation] = std::move(thrower);
}

void FakeHost::record(const std::string& operation, const std::string& entry) {
  // The entry is written before the failure is looked up, so a call that throws still appears in
  // the journal.
  journal.push_back(entry);
  if (auto failure = failures_.find(operation); failure != failures_.end()) {
    // The thrower is moved out and its slot erased before it runs, because code after a throw
    // would be skipped. This makes a failure hit one call; the next call of the same operation
    // succeeds.
    auto thrower = std::move(failure->second);
    failures_.erase(failure);
    thrower();
  }
}

host::ModuleTable FakeHost::table() {
  host::ModuleTable table;
  table.provide("config", "RUB_TO_XTR", config.RUB_TO_XTR);
  table.provide("config", "STARS_BOT_URL", config.STARS_BOT_URL);

  table.provide("database", "add_user",
                host::AddUser([this](host::AddUserParams params) -> boost::asio::awaitable<void> {
                  record("add_user", fmt::format("add_user({})", params.tg_id));
                  added_users.push_back(params);
                  co_return;
                }));
  table.provide("database", "check_user_exists",
                host::CheckUserExists([this](std::int64_t id) -> boost::asio::awaitable<bool> {
                  record("check_user_exists", fmt::format("check_user_exists({})", id));
                  co_return user_exists;
                }));
  table.provide("database", "add_payment",
                host::AddPayment([this](std::int64_t id, double amount,
                                        std::string system) -> boost::asio::awaitable<void> {
                  record("add_payment", fmt::format("add_payment({}, {}, {})", id,
                                                    stars_pay::format_double(amount), system));
                  payments.emplace_back(id, amount, system);
                  co_return;
                }));
  table.provide("database", "get_key_count",
                host::GetKeyCount(
                    [this](std::int64_t id) -> boost::asio::awaitable<std::optional<std::int64_t>> {
                      record("get_key_count", fmt::format("get_key_count({})", id));
                      co_return key_count;
                    }));
  table.provide(
      "database", "update_balance",
      host::UpdateBalance([this](std::int64_t id, double amount) -> boost::asio::awaitable<void> {
        record("update_balance",
               fmt::format("update_balance({}, {})", id, stars_pay::format_double(amount)));
        balance_updates.emplace_back(id, amount);
        co_return;
      }));
  table.provide("handlers.payments.utils", "send_payment_success_notification",
                host::SendPaymentSuccessNotification(
                    [this](std::int64_t id, double amount) -> boost::asio::awaitable<void> {
                      record("send_payment_success_notification",
                             fmt::format("send_payment_success_notification({}, {})", id,
                                         stars_pay::format_double(amount)));
                      notifications.emplace_back(id, amount);
                      co_return;
                    }));
  table.provide("handlers.texts", "PAYMENT_OPTIONS", texts.PAYMENT_OPTIONS);
  table.provide("handlers.texts", "AMOUNT_TEXT", texts.AMOUNT_TEXT);
  table.provide("handlers.texts", "ENTER_SUM", texts.ENTER_SUM);
  table.provide("handlers.texts", "DEFAULT_PAYMENT_MESSAGE", texts.DEFAULT_PAYMENT_MESSAGE);
  table.provide("logger", "logger", host::Logger(log.logger));
  table.provide("handlers.buttons", "BACK", buttons.BACK);
  table.provide("handlers.buttons", "CUSTOM_AMOUNT", buttons.CUSTOM_AMOUNT);
  table.provide("handlers.buttons", "STARS_BOT", buttons.STARS_BOT);
  table.provide("handlers.buttons", "PAY", buttons.PAY);
  table.provide("handlers.utils", "edit_or_send_message",
                host::EditOrSendMessage(
                    [this](host::EditOrSendParams params) -> boost::asio::awaitable<void> {
                      shown.push_back(params);
                      record("edit_or_send_message",
                             fmt::format("edit_or_send_message({})", params.text));
                      co_return;
                    }));
  return table;
}

void FakeHost::load() {
  // The module is kept in a member so that tests can also call its handlers directly, past the
  // dispatcher.
  module = stars_pay::StarsPay::load(table());
  dispatcher.include_router(module->shared_router());
}

framework::UpdateOutcome FakeHost::feed(Update update) {
  // Overwrites any id the caller has set. Ids count up from 1, so the first update fed to a fresh
  // host has id 1.
  update.update_id = next_update_id_++;
  return run_awaitable(dispatcher.feed_update(bot, std::move(update)));
}

Message FakeHost::menu_message() {
  Message message;
  message.message_id = kMenuMessageId;
  message.date = 1700000000;
  message.chat = {.id = kChatId};
  message.from_user = framework::types::User{.id = bot.id(), .is_bot = true, .first_name = "Bot"};
  message.text = "menu";
  // The pointer refers to this host's own bot, so a message or query built here must not be used
  // after the host is gone.
  message.bot = &bot;
  return message;
}

CallbackQuery FakeHost::callback_query(std::string data, std::optional<Message> message) {
  CallbackQuery query;
  query.id = "cq-1";
  // User and chat share the id 42, as in a private chat. A test that must tell them apart has to
  // change the chat of the message.
  query.from_user = {.id = kUserId,
                     .is_bot = false,
                     .first_name = "Иван",
                     .last_name = "Петров",
                     .username = "ivan",
                     .language_code = "ru"};
  // An empty optional is passed through and gives a query without a message, which is how a test
  // reaches that error path.
  query.message = std::move(message);
  query.chat_instance = "instance";
  query.data = std::move(data);
  query.bot = &bot;
  return query;
}

framework::UpdateOutcome FakeHost::press(std::string data, std::optional<Message> message) {
  Update update;
  update.callback_query = callback_query(std::move(data), std::move(message));
  return feed(std::move(update));
}

framework::UpdateOutcome FakeHost::press(std::string data) {
  return press(std::move(data), menu_message());
}

framework::UpdateOutcome FakeHost::type(std::optional<std::string> text) {
  Update update;
  Message message;
  message.message_id = 900;
  message.date = 1700000001;
  message.chat = {.id = kChatId};
  message.from_user = framework::types::User{.id = kUserId, .first_name = "Иван"};
  message.text = std::move(text);
  update.message = std::move(message);
  return feed(std::move(update));
}

framework::UpdateOutcome FakeHost::pay(std::string payload, std::int64_t chat_id,
                                       std::string currency) {
  Update update;
  Message message;
  message.message_id = 901;
  message.date = 1700000002;
  message.chat = {.id = chat_id};
  message.from_user = framework::types::User{.id = chat_id, .first_name = "Иван"};
  message.successful_payment =
      framework::types::SuccessfulPayment{.currency = std::move(currency),
                                          .total_amount = 250,
                                          .invoice_payload = std::move(payload),
                                          .telegram_payment_charge_id = "charge-1",
                                          .provider_payment_charge_id = ""};
  update.message = std::move(message);
  return feed(std::move(update));
}

framework::FSMContext FakeHost::context() {
  // The key of bot, chat and user must match the one the dispatcher uses for the updates built
  // above; otherwise tests would read a different conversation. The context is a new object over
  // the shared storage, so it sees what handlers wrote.
  return framework::FSMContext(*storage, {bot.id(), kChatId, kUserId});
}

std::optional<std::string> FakeHost::stored_state() { return run_awaitable(context().get_state()); }

boost::json::object FakeHost::stored_data() { return run_awaitable(context().get_data()); }

void FakeHost::set_stored_state(const framework::State& state) {
  run_awaitable(context().set_state(state));
}

std::vector<std::string> bot_calls(const std::vector<std::string>& journal) {
  std::vector<std::string> calls;
  for (const auto& entry : journal) {
    // Matches the prefix added by the bot hook, and the relative order of the calls is kept.
    if (entry.starts_with("bot.")) calls.push_back(entry);
  }
  return calls;
}

}  // namespace stars::testing
