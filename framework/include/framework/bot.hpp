#pragma once

// The Bot API methods the framework and its users call. The production implementation speaks
// HTTPS to Telegram; tests use framework::testing::RecordingBot. Every method reports a failure
// by throwing (framework::TelegramError for a refusal by Telegram).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/types.hpp"

namespace framework {

struct SendMessageParams {
  std::int64_t chat_id = 0;
  std::string text;
  std::optional<types::InlineKeyboardMarkup> reply_markup;

  friend bool operator==(const SendMessageParams&, const SendMessageParams&) = default;
};

struct EditMessageTextParams {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
  std::string text;
  std::optional<types::InlineKeyboardMarkup> reply_markup;

  friend bool operator==(const EditMessageTextParams&, const EditMessageTextParams&) = default;
};

struct DeleteMessageParams {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;

  friend bool operator==(const DeleteMessageParams&, const DeleteMessageParams&) = default;
};

// Exactly the fields this project sends with an invoice; no photo, tips or order-info requests.
struct SendInvoiceParams {
  std::int64_t chat_id = 0;
  std::string title;
  std::string description;
  std::string payload;
  std::string provider_token;
  std::string currency;
  std::vector<types::LabeledPrice> prices;
  std::optional<types::InlineKeyboardMarkup> reply_markup;

  friend bool operator==(const SendInvoiceParams&, const SendInvoiceParams&) = default;
};

struct AnswerPreCheckoutQueryParams {
  std::string pre_checkout_query_id;
  bool ok = false;
  std::optional<std::string> error_message;

  friend bool operator==(const AnswerPreCheckoutQueryParams&,
                         const AnswerPreCheckoutQueryParams&) = default;
};

struct AnswerCallbackQueryParams {
  std::string callback_query_id;
  std::optional<std::string> text;

  friend bool operator==(const AnswerCallbackQueryParams&,
                         const AnswerCallbackQueryParams&) = default;
};

class Bot {
public:
  virtual ~Bot() = default;

  virtual boost::asio::awaitable<types::User> get_me() = 0;
  virtual boost::asio::awaitable<types::Message> send_message(SendMessageParams params) = 0;
  virtual boost::asio::awaitable<types::Message> edit_message_text(
      EditMessageTextParams params) = 0;
  virtual boost::asio::awaitable<void> delete_message(DeleteMessageParams params) = 0;
  virtual boost::asio::awaitable<types::Message> send_invoice(SendInvoiceParams params) = 0;
  virtual boost::asio::awaitable<void> answer_pre_checkout_query(
      AnswerPreCheckoutQueryParams params) = 0;
  virtual boost::asio::awaitable<void> answer_callback_query(AnswerCallbackQueryParams params) = 0;

  // The bot's own user id, the first part of every conversation-storage key.
  [[nodiscard]] virtual std::int64_t id() const = 0;
  // The bot's username, without "@", once get_me() has told it; nothing before.
  [[nodiscard]] virtual std::optional<std::string> username() const = 0;
};

}  // namespace framework
