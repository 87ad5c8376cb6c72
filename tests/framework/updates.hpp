#pragma once

// Builders of the updates the tests feed: only the fields the framework looks at are set.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "framework/types.hpp"

namespace framework::tests {

inline types::User user(std::int64_t id) {
  return types::User{.id = id, .first_name = "User " + std::to_string(id)};
}

inline types::Message message(std::int64_t chat_id, std::optional<std::int64_t> from_id,
                              std::optional<std::string> text = std::nullopt) {
  types::Message result;
  result.message_id = 50;
  result.date = 1700000000;
  result.chat.id = chat_id;
  if (from_id) result.from_user = user(*from_id);
  result.text = std::move(text);
  return result;
}

inline types::SuccessfulPayment successful_payment() {
  return types::SuccessfulPayment{.currency = "XTR",
                                  .total_amount = 500,
                                  .invoice_payload = "stars_500",
                                  .telegram_payment_charge_id = "charge-1",
                                  .provider_payment_charge_id = ""};
}

inline types::CallbackQuery callback_query(std::optional<std::string> data,
                                           std::int64_t from_id = 1,
                                           std::optional<std::int64_t> message_chat_id = 10) {
  types::CallbackQuery query;
  query.id = "query-1";
  query.from_user = user(from_id);
  if (message_chat_id) query.message = message(*message_chat_id, std::nullopt, "menu");
  query.chat_instance = "instance-1";
  query.data = std::move(data);
  return query;
}

inline types::PreCheckoutQuery pre_checkout_query(std::int64_t from_id) {
  return types::PreCheckoutQuery{.id = "checkout-1",
                                 .from_user = user(from_id),
                                 .currency = "XTR",
                                 .total_amount = 500,
                                 .invoice_payload = "stars_500"};
}

inline types::Update message_update(std::int64_t update_id, types::Message event) {
  return types::Update{.update_id = update_id, .message = std::move(event)};
}

inline types::Update callback_update(std::int64_t update_id, types::CallbackQuery event) {
  return types::Update{.update_id = update_id, .callback_query = std::move(event)};
}

inline types::Update pre_checkout_update(std::int64_t update_id, types::PreCheckoutQuery event) {
  return types::Update{.update_id = update_id, .pre_checkout_query = std::move(event)};
}

}  // namespace framework::tests
