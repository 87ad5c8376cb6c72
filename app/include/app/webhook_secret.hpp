#pragma once

// The secret Telegram sends back with every webhook delivery (setWebhook's secret_token, in the
// X-Telegram-Bot-Api-Secret-Token header). Every replica of the bot must serve with the same one,
// and `stars-bot webhook set` must register that one: they all take it from here.

#include <string>
#include <string_view>

#include "app/settings.hpp"

namespace app {

// Telegram's rule for a secret_token: 1 to 256 characters of A-Z a-z 0-9 _ -.
inline constexpr std::size_t kMaxWebhookSecretLength = 256;
[[nodiscard]] bool valid_webhook_secret(std::string_view secret) noexcept;

// The secret made from the bot token alone: HMAC-SHA256 keyed by the token over a fixed label,
// in base64url (43 characters of Telegram's alphabet).
[[nodiscard]] std::string derive_webhook_secret(std::string_view bot_token);

// WEBHOOK_SECRET when it is set, else the one derived from BOT_TOKEN.
[[nodiscard]] std::string webhook_secret(const Settings& settings);

}  // namespace app
