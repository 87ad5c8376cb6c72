#pragma once

// A host of recording fakes for the module's tests: every host operation and every Bot API call
// is written to one journal in the order it happens, and any operation can be told to fail.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "framework/framework.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/services.hpp"
#include "stars_pay/module.hpp"
#include "support/log_capture.hpp"

namespace stars::testing {

inline constexpr std::int64_t kChatId = 42;
inline constexpr std::int64_t kUserId = 42;
inline constexpr std::int64_t kMenuMessageId = 500;

class FakeHost {
public:
  FakeHost();

  // The services as the module sees them; each operation records itself into journal.
  [[nodiscard]] host::ModuleTable table();
  // Loads the module from table() and attaches it to the dispatcher.
  void load();

  // Makes the next call of `operation` ("get_key_count", "edit_or_send_message", ...) throw.
  void fail(const std::string& operation, std::function<void()> thrower);

  // Feeds one update through the dispatcher, as Telegram would deliver it.
  framework::UpdateOutcome feed(framework::types::Update update);
  framework::UpdateOutcome press(std::string data,
                                 std::optional<framework::types::Message> message);
  framework::UpdateOutcome press(std::string data);
  framework::UpdateOutcome type(std::optional<std::string> text);
  framework::UpdateOutcome pay(std::string payload, std::int64_t chat_id = kChatId,
                               std::string currency = "XTR");

  [[nodiscard]] std::optional<std::string> stored_state();
  [[nodiscard]] boost::json::object stored_data();
  void set_stored_state(const framework::State& state);

  // Settings the fakes answer with.
  host::Config config;
  host::Texts texts;
  host::Buttons buttons;
  std::optional<std::int64_t> key_count = 0;
  bool user_exists = false;

  // What happened, in order: "get_key_count(42)", "bot.deleteMessage", ...
  std::vector<std::string> journal;
  std::vector<host::AddUserParams> added_users;
  std::vector<host::EditOrSendParams> shown;  // edit_or_send_message calls
  std::vector<std::tuple<std::int64_t, double, std::string>> payments;
  std::vector<std::pair<std::int64_t, double>> balance_updates;
  std::vector<std::pair<std::int64_t, double>> notifications;

  framework::testing::RecordingBot bot;
  std::shared_ptr<framework::MemoryStorage> storage = std::make_shared<framework::MemoryStorage>();
  framework::Dispatcher dispatcher{storage};
  LogCapture log;
  std::vector<std::exception_ptr> dispatcher_errors;
  std::shared_ptr<stars_pay::StarsPay> module;

  // The callback query of a press on the menu message, for calling handlers directly.
  [[nodiscard]] framework::types::CallbackQuery callback_query(
      std::string data, std::optional<framework::types::Message> message);
  [[nodiscard]] framework::types::Message menu_message();
  [[nodiscard]] framework::FSMContext context();
  [[nodiscard]] std::vector<LogRecord> logs() const { return log.records(); }

private:
  void record(const std::string& operation, const std::string& entry);

  std::map<std::string, std::function<void()>> failures_;
  std::int64_t next_update_id_ = 1;
};

// Journal entries of the Bot API calls only.
std::vector<std::string> bot_calls(const std::vector<std::string>& journal);

}  // namespace stars::testing
