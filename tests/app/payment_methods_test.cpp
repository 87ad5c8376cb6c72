// The payment-method screen offers every installed module, and each button enters its own: a
// second way to pay is a module and a line in the list, shown here with a test module beside the
// Stars one.

#include "app/payment_methods.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/host_screens.hpp"
#include "framework/framework.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/charges_in_hand.hpp"
#include "host/database.hpp"
#include "host/install.hpp"
#include "host/open_database.hpp"
#include "host/payment_notification.hpp"
#include "host/services.hpp"
#include "host/texts.hpp"
#include "support/run_awaitable.hpp"

namespace app {
namespace {

using framework::types::CallbackQuery;
using framework::types::InlineKeyboardButton;
using framework::types::Message;
using framework::types::Update;
using stars::testing::run_awaitable;

constexpr std::int64_t kUser = 4242;
constexpr const char* kTestMethodButton = "🧪 Test method";
constexpr const char* kTestMethodData = "pay_test";
constexpr const char* kTestMethodText = "The test method's first screen";

// A payment module as small as one can be: its entry screen.
std::shared_ptr<framework::Router> load_test_method(const host::ModuleTable& /*host*/) {
  auto router = std::make_shared<framework::Router>("test_method");
  router->callback_query.register_(
      [](const CallbackQuery& query) -> boost::asio::awaitable<void> {
        // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
        framework::SendMessageParams params{.chat_id = query.from_user.id, .text = kTestMethodText};
        co_await query.bot->send_message(std::move(params));
      },
      framework::F.data == kTestMethodData);
  return router;
}

std::vector<host::PaymentMethod> with_test_method() {
  std::vector<host::PaymentMethod> methods = payment_methods();
  methods.push_back({.button_text = kTestMethodButton,
                     .callback_data = kTestMethodData,
                     .load = &load_test_method});
  return methods;
}

class PaymentMethodsTest : public ::testing::Test {
protected:
  void install(const std::vector<host::PaymentMethod>& methods) {
    host::install(dispatcher_, services_, methods,
                  make_host_screens(database_, services_.logger, methods));
  }

  framework::UpdateOutcome press(std::string data) {
    Update update;
    update.update_id = next_update_id_++;
    // Pressed on the bot's last message in the user's private chat.
    update.callback_query =
        CallbackQuery{.id = "q",
                      .from_user = {.id = kUser, .first_name = "Анна"},
                      .message = Message{.message_id = 10, .date = 1, .chat = {.id = kUser}},
                      .chat_instance = "c",
                      .data = std::move(data)};
    return run_awaitable(dispatcher_.feed_update(bot_, std::move(update)));
  }

  // What the user sees last: the text and the buttons the bot sent or edited in.
  struct Screen {
    std::string text;
    std::optional<framework::types::InlineKeyboardMarkup> keyboard;
  };
  std::optional<Screen> last_screen() const {
    for (auto call = bot_.calls().rbegin(); call != bot_.calls().rend(); ++call) {
      if (const auto* sent = std::get_if<framework::SendMessageParams>(&call->params)) {
        return Screen{sent->text, sent->reply_markup};
      }
      if (const auto* edited = std::get_if<framework::EditMessageTextParams>(&call->params)) {
        return Screen{edited->text, edited->reply_markup};
      }
    }
    return std::nullopt;
  }

  framework::testing::RecordingBot bot_;
  std::shared_ptr<host::Database> database_ = host::open_database("sqlite::memory:");
  host::HostServices services_{.config = {},
                               .database = database_,
                               .charges = std::make_shared<host::ChargesInHand>(),
                               .texts = {},
                               .buttons = {},
                               .logger = host::Logger(),
                               .notifier = std::make_shared<host::PaymentNotifier>(bot_)};
  framework::Dispatcher dispatcher_{std::make_shared<framework::MemoryStorage>()};
  std::int64_t next_update_id_ = 1;
};

TEST_F(PaymentMethodsTest, TheScreenOffersEveryMethodInOrderThenBack) {
  install(with_test_method());
  ASSERT_EQ(press(kPayData), framework::UpdateOutcome::handled);
  const auto screen = last_screen();
  ASSERT_TRUE(screen && screen->keyboard);
  EXPECT_EQ(screen->text, kChooseMethodText);
  const std::vector<std::vector<InlineKeyboardButton>> expected{
      {{.text = kStarsMethodButton, .callback_data = kPayStarsData}},
      {{.text = kTestMethodButton, .callback_data = kTestMethodData}},
      {{.text = kBackButton, .callback_data = kStartData}}};
  EXPECT_EQ(screen->keyboard->inline_keyboard, expected);
}

TEST_F(PaymentMethodsTest, EachButtonEntersItsOwnModule) {
  install(with_test_method());
  const struct {
    const char* data;
    std::string first_screen;
  } cases[] = {{kTestMethodData, kTestMethodText}, {kPayStarsData, host::Texts{}.AMOUNT_TEXT}};
  for (const auto& method : cases) {
    SCOPED_TRACE(method.data);
    ASSERT_EQ(press(method.data), framework::UpdateOutcome::handled);
    const auto screen = last_screen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->text, method.first_screen);
  }
}

// Every module is loaded before anything is put on the dispatcher: one that fails leaves it
// taking nothing, rather than serving the methods loaded before it.
TEST_F(PaymentMethodsTest, AMethodThatCannotBeLoadedLeavesTheDispatcherAsItWas) {
  std::vector<host::PaymentMethod> methods = with_test_method();
  methods.push_back({.button_text = "broken",
                     .callback_data = "pay_broken",
                     .load = [](const host::ModuleTable&) -> std::shared_ptr<framework::Router> {
                       throw std::runtime_error("cannot load");
                     }});
  EXPECT_THROW(install(methods), std::runtime_error);
  EXPECT_NE(press(kPayStarsData), framework::UpdateOutcome::handled);
  EXPECT_FALSE(last_screen());
}

}  // namespace
}  // namespace app
