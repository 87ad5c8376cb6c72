// The settings reader: a TOML settings file and the environment over it. The input is the file's
// text, then optionally a NUL byte and environment variables, one NAME=VALUE a line. Settings
// that load must be usable as they are (every preset gives an invoice Telegram accepts); a
// refusal is a SettingsError that never shows the bot token.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <toml++/toml.h>

#include "app/settings.hpp"
#include "emulator/params.hpp"
#include "emulator/validation.hpp"
#include "framework/errors.hpp"
#include "fuzz_support.hpp"
#include "stars_pay/amounts.hpp"

namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

Variables read_variables(std::string_view lines) {
  Variables variables;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return variables;
}

// The token the file gives, when the file is TOML (a file that is not has its own guard).
std::optional<std::string> file_token(std::string_view toml_text) {
  try {
    const toml::table document = toml::parse(toml_text);
    if (const auto token = document["bot_token"].value<std::string>()) return *token;
  } catch (const toml::parse_error&) {
  }
  return std::nullopt;
}

// A token of the form Telegram gives out (123456:ABC-def_...); texts the fuzzer makes up that are
// no token ("info", "<redacted>") could appear in a refusal for other reasons.
bool looks_like_token(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || text.size() - colon - 1 < 8) return false;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const auto token_char = [&](char c) {
    return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
  };
  return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), digit) &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(), token_char);
}

// Whether `token` is shown in `text` once the "<redacted>" marks are taken out of the way (a
// token could otherwise be made of a mark and the characters after it).
bool shows(std::string text, const std::string& token) {
  constexpr std::string_view kMark = "<redacted>";
  for (auto at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
    text.replace(at, kMark.size(), "\x01");
  }
  return text.find(token) != std::string::npos;
}

// The invoice a preset produces, checked as Telegram checks a sendInvoice.
void check_preset_invoice(const app::Settings& settings, const host::PaymentOption& option) {
  const auto* data = std::get_if<std::string>(&option.callback_data);
  fuzz::expect(data != nullptr && data->starts_with("amount|"),
               "a preset's callback data starts with amount|");
  const auto amount = stars_pay::parse_amount_text(std::string_view(*data).substr(7));
  fuzz::expect(amount.has_value(), "a preset carries a whole amount");
  const std::int64_t stars = stars_pay::stars_price(*amount, settings.config.RUB_TO_XTR);
  fuzz::expect(stars >= 1, "a preset costs at least one Star");
  // A preset priced past one invoice's cap is accepted at start on purpose (the cap is
  // Telegram's, not confirmed from its documents, and refusing would stop bots that run today):
  // its invoice is refused and the user is told so. Only presets within the cap are checked.
  if (stars > stars_pay::kMaxInvoiceStars) return;
  const std::string title =
      stars_pay::expand_payment_message(settings.texts.DEFAULT_PAYMENT_MESSAGE, *amount);

  boost::json::object price{{"label", "XTR"}, {"amount", stars}};
  boost::json::array prices;
  prices.push_back(std::move(price));
  const emulator::Params params(
      boost::json::object{{"title", title},
                          {"description", title},
                          {"payload", stars_pay::invoice_payload(*amount)},
                          {"provider_token", ""},
                          {"currency", "XTR"},
                          {"prices", std::move(prices)}});
  try {
    (void)emulator::checked_invoice(params);
  } catch (const emulator::ApiException& refused) {
    fuzz::expect(false,
                 std::string("a preset's invoice is one Telegram accepts, not: ") + refused.what());
  }
}

void check_usable(const app::Settings& settings) {
  const auto& rate = settings.config.RUB_TO_XTR;
  fuzz::expect(rate.is_whole() ? rate.whole_value() > 0 : rate.fractional_value() > 0,
               "the rate is positive");
  fuzz::expect(settings.max_concurrent_chats >= 1 &&
                   settings.max_concurrent_chats <= app::kMaxConcurrentChatsLimit,
               "max_concurrent_chats is within its limits");
  for (const auto& option : settings.texts.PAYMENT_OPTIONS) {
    fuzz::expect(!option.text.empty(), "a preset has a label");
    check_preset_invoice(settings, option);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto separator = input.find('\0');
  const std::string_view toml_text = input.substr(0, separator);
  const Variables variables = separator == std::string_view::npos
                                  ? Variables{}
                                  : read_variables(input.substr(separator + 1));
  const app::Environment environment = [&](std::string_view name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };

  try {
    check_usable(app::load_settings_from_text(toml_text, "settings.toml", environment));
  } catch (const app::SettingsError& refused) {
    const std::optional<std::string> tokens[] = {file_token(toml_text), environment("BOT_TOKEN")};
    for (const auto& token : tokens) {
      if (token && looks_like_token(*token)) {
        fuzz::expect(!shows(refused.what(), *token), "a refusal never shows the bot token");
      }
    }
  }
  return 0;
}
