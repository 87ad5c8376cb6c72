#include "app/webhook_secret.hpp"

#include <array>
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "framework/errors.hpp"

namespace app {

namespace {

// base64url's alphabet is exactly the 64 symbols Telegram allows in a secret_token.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Changing the label changes every deployment's secret; it stays as it is.
constexpr std::string_view kLabel = "stars-bot webhook secret";

// Six bits a symbol, without padding: every bit of the MAC is kept.
std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve((size * 8 + 5) / 6);
  std::uint32_t bits = 0;
  int pending = 0;
  for (std::size_t index = 0; index < size; ++index) {
    bits = (bits << 8) | bytes[index];
    pending += 8;
    while (pending >= 6) {
      pending -= 6;
      text += kAlphabet[(bits >> pending) & 0x3F];
    }
  }
  if (pending > 0) text += kAlphabet[(bits << (6 - pending)) & 0x3F];
  return text;
}

}  // namespace

bool valid_webhook_secret(std::string_view secret) noexcept {
  static_assert(kAlphabet.size() == 64);
  return !secret.empty() && secret.size() <= kMaxWebhookSecretLength &&
         secret.find_first_not_of(kAlphabet) == std::string_view::npos;
}

// Why a secret derived from the token is sound: the secret only proves that a request comes
// from whoever set the webhook, and anyone who knows the token can set the webhook anyway, so
// the token is the one thing to keep; an HMAC does not reveal its key, so the secret (which
// passes through proxies and their logs) does not give the token away. Replicas given the same
// token agree on it without being configured, and rotating the token rotates the secret.
std::string derive_webhook_secret(std::string_view bot_token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  const unsigned char* made = HMAC(
      EVP_sha256(), bot_token.data(), static_cast<int>(bot_token.size()),
      reinterpret_cast<const unsigned char*>(kLabel.data()), kLabel.size(), mac.data(), &mac_size);
  if (made == nullptr) throw framework::Error("OpenSSL could not compute the webhook's secret");
  return base64url(mac.data(), mac_size);
}

std::string webhook_secret(const Settings& settings) {
  if (settings.webhook_secret) return *settings.webhook_secret;
  return derive_webhook_secret(settings.bot_token);
}

}  // namespace app
