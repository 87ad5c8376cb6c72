#pragma once

// A Bot for tests and benchmarks: it records every call, answers as Telegram would with new
// message ids, and can be told to fail given calls with a given Telegram error text.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "framework/bot.hpp"

namespace framework::testing {

struct GetMeParams {
  friend bool operator==(const GetMeParams&, const GetMeParams&) = default;
};

using CallParams =
    std::variant<GetMeParams, SendMessageParams, EditMessageTextParams, DeleteMessageParams,
                 SendInvoiceParams, AnswerPreCheckoutQueryParams, AnswerCallbackQueryParams>;

struct RecordedCall {
  std::string method;  // the Bot API method name: "sendMessage", "deleteMessage", ...
  CallParams params;
};

class RecordingBot final : public Bot {
public:
  explicit RecordingBot(std::int64_t bot_id = 777000) : id_(bot_id) {}

  // The next `times` calls of `method` fail with TelegramError(error_code, description); the
  // failing calls are recorded too.
  void fail(std::string method, std::string description, int times = 1, int error_code = 400);
  // Every call of `method` fails from now on.
  void fail_always(std::string method, std::string description, int error_code = 400);
  // Every call is reported here as it is made (for tests that check the order of operations
  // across the bot and other services).
  void on_call(std::function<void(const RecordedCall&)> observer) {
    observer_ = std::move(observer);
  }

  [[nodiscard]] const std::vector<RecordedCall>& calls() const noexcept { return calls_; }
  [[nodiscard]] std::vector<std::string> methods() const;
  template <class Params>
  [[nodiscard]] std::vector<Params> calls_of() const {
    std::vector<Params> found;
    for (const auto& call : calls_) {
      if (const auto* params = std::get_if<Params>(&call.params)) found.push_back(*params);
    }
    return found;
  }
  void clear() { calls_.clear(); }

  boost::asio::awaitable<types::User> get_me() override;
  boost::asio::awaitable<types::Message> send_message(SendMessageParams params) override;
  boost::asio::awaitable<types::Message> edit_message_text(EditMessageTextParams params) override;
  boost::asio::awaitable<void> delete_message(DeleteMessageParams params) override;
  boost::asio::awaitable<types::Message> send_invoice(SendInvoiceParams params) override;
  boost::asio::awaitable<void> answer_pre_checkout_query(
      AnswerPreCheckoutQueryParams params) override;
  boost::asio::awaitable<void> answer_callback_query(AnswerCallbackQueryParams params) override;
  [[nodiscard]] std::int64_t id() const override { return id_; }
  // Known from the start, as if get_me() had been called.
  [[nodiscard]] std::optional<std::string> username() const override { return kUsername; }
  static constexpr const char* kUsername = "test_bot";

private:
  struct Failure {
    std::string description;
    int error_code = 400;
    int remaining = 0;  // negative: always
  };

  void record(std::string method, CallParams params);
  types::Message new_message(std::int64_t chat_id);

  std::int64_t id_;
  std::int64_t next_message_id_ = 1000;
  std::vector<RecordedCall> calls_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::function<void(const RecordedCall&)> observer_;
};

}  // namespace framework::testing
