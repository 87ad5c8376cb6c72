#pragma once

// Reading the parts of an event the handlers need, with an ordinary error when Telegram left
// them out (a callback query whose message is too old to be sent along, for one).

#include "framework/errors.hpp"
#include "framework/types.hpp"

namespace stars_pay::detail {

inline const framework::types::Message& message_of(
    const framework::types::CallbackQuery& callback_query) {
  if (!callback_query.message) throw framework::Error("the callback query carries no message");
  return *callback_query.message;
}

inline const std::string& data_of(const framework::types::CallbackQuery& callback_query) {
  if (!callback_query.data) throw framework::Error("the callback query carries no data");
  return *callback_query.data;
}

}  // namespace stars_pay::detail
