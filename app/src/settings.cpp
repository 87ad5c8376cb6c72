#include "app/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <toml++/toml.h>
#include <boost/url/parse.hpp>

#include "app/host_port.hpp"
#include "app/webhook_secret.hpp"
#include "host/database_errors.hpp"
#include "host/database_url.hpp"
#include "host/redis_url.hpp"
#include "stars_pay/amounts.hpp"

namespace app {

namespace {

constexpr std::size_t kMaxInvoiceTitle = 32;  // UTF-16 code units, as Telegram counts
constexpr std::size_t kMaxCallbackDataBytes = 64;
constexpr std::string_view kAmountPrefix = "amount|";
// The module puts this before an option's data in the button it shows.
constexpr std::string_view kModuleDataPrefix = "stars_";

// A value with the name it was given under, so that a check can name it as the user wrote it:
// "RUB_TO_XTR" for the environment, "rub_to_xtr (settings.toml, line 3)" for the file.
template <class T>
struct Named {
  T value;
  std::string name;
};

// The settings as given, before they are checked and converted.
struct RawSettings {
  std::optional<Named<std::string>> bot_token;
  std::optional<Named<std::string>> bot_token_file;  // a file that holds the token instead
  std::optional<Named<std::string>> bot_api_url;
  std::optional<Named<std::string>> bot_api_ca_file;
  std::optional<Named<std::string>>
      bot_api_test_environment;  // "true" or "false"; the file's as text
  std::optional<Named<std::string>> database_url;
  std::optional<Named<std::string>> rate_text;  // from the environment
  std::optional<Named<host::Rate>> rate;        // from the file, already typed
  std::optional<Named<std::string>> stars_bot_url;
  std::optional<Named<std::string>> log_level;
  std::optional<Named<std::string>> webhook_url;
  std::optional<Named<std::string>> webhook_listen;
  std::optional<Named<std::string>> webhook_secret;
  // Whole numbers; the file's integers as text, like the environment's.
  std::optional<Named<std::string>> max_concurrent_chats;
  std::optional<Named<std::string>> webhook_max_connections;
  std::optional<Named<std::string>> max_retry_after;
  std::optional<Named<std::string>> bot_api_max_connections;
  std::optional<Named<std::string>> redis_url;
  std::optional<Named<std::string>> conversation_ttl;
  std::optional<Named<std::string>> support_chat_id;  // signed: a group's id is negative
  std::optional<Named<std::string>> support_contact;
  std::optional<Named<std::string>> metrics_listen;
  std::vector<std::pair<Named<std::string>, std::string*>> texts;  // value, field it sets
  std::optional<std::vector<Named<host::PaymentOption>>> payment_options;
};

// How a setting's value is written in the file; the environment's are all text.
enum class FileValue { string, boolean, whole_number, rate };

// One setting as it is given: its environment variable, its key in the file, and the raw
// value it fills (checked and converted afterwards). The texts, the buttons and the payment
// options are tables of the file, read apart.
struct SettingRow {
  std::string_view environment;
  std::string_view file_key;
  FileValue file_value;
  std::optional<Named<std::string>> RawSettings::*raw;
};

constexpr SettingRow kSettingRows[] = {
    {"BOT_TOKEN", "bot_token", FileValue::string, &RawSettings::bot_token},
    {"BOT_TOKEN_FILE", "bot_token_file", FileValue::string, &RawSettings::bot_token_file},
    {"BOT_API_URL", "bot_api_url", FileValue::string, &RawSettings::bot_api_url},
    {"BOT_API_TEST_ENVIRONMENT", "bot_api_test_environment", FileValue::boolean,
     &RawSettings::bot_api_test_environment},
    {"BOT_API_CA_FILE", "bot_api_ca_file", FileValue::string, &RawSettings::bot_api_ca_file},
    {"DATABASE_URL", "database_url", FileValue::string, &RawSettings::database_url},
    // The file's number is typed already (RawSettings::rate); the environment's is text.
    {"RUB_TO_XTR", "rub_to_xtr", FileValue::rate, &RawSettings::rate_text},
    {"STARS_BOT_URL", "stars_bot_url", FileValue::string, &RawSettings::stars_bot_url},
    {"LOG_LEVEL", "log_level", FileValue::string, &RawSettings::log_level},
    {"WEBHOOK_URL", "webhook_url", FileValue::string, &RawSettings::webhook_url},
    {"WEBHOOK_LISTEN", "webhook_listen", FileValue::string, &RawSettings::webhook_listen},
    {"WEBHOOK_SECRET", "webhook_secret", FileValue::string, &RawSettings::webhook_secret},
    {"MAX_CONCURRENT_CHATS", "max_concurrent_chats", FileValue::whole_number,
     &RawSettings::max_concurrent_chats},
    {"WEBHOOK_MAX_CONNECTIONS", "webhook_max_connections", FileValue::whole_number,
     &RawSettings::webhook_max_connections},
    {"MAX_RETRY_AFTER", "max_retry_after", FileValue::whole_number, &RawSettings::max_retry_after},
    {"BOT_API_MAX_CONNECTIONS", "bot_api_max_connections", FileValue::whole_number,
     &RawSettings::bot_api_max_connections},
    {"REDIS_URL", "redis_url", FileValue::string, &RawSettings::redis_url},
    {"CONVERSATION_TTL", "conversation_ttl", FileValue::whole_number,
     &RawSettings::conversation_ttl},
    {"SUPPORT_CHAT_ID", "support_chat_id", FileValue::whole_number, &RawSettings::support_chat_id},
    {"SUPPORT_CONTACT", "support_contact", FileValue::string, &RawSettings::support_contact},
    {"METRICS_LISTEN", "metrics_listen", FileValue::string, &RawSettings::metrics_listen},
};

std::string describe_place(const toml::source_region& region, std::string_view source) {
  if (!region.begin) return std::string(source);
  return fmt::format("{}, line {}", source, region.begin.line);
}

std::string file_name(std::string_view key, const toml::node& node, std::string_view source) {
  return fmt::format("{} ({})", key, describe_place(node.source(), source));
}

std::string expect_string(const toml::node& node, const std::string& name) {
  if (const auto* text = node.as_string()) return text->get();
  throw SettingsError(fmt::format("{} must be a string", name));
}

host::Rate rate_from_node(const toml::node& node, const std::string& name) {
  if (const auto* whole = node.as_integer()) {
    if (whole->get() <= 0) throw SettingsError(fmt::format("{} must be greater than zero", name));
    return host::Rate::whole(whole->get());
  }
  if (const auto* fractional = node.as_floating_point()) {
    const double value = fractional->get();
    if (!std::isfinite(value) || value <= 0) {
      throw SettingsError(fmt::format("{} must be a finite number greater than zero", name));
    }
    return host::Rate::fractional(value);
  }
  throw SettingsError(fmt::format("{} must be a number (integer or float)", name));
}

// RUB_TO_XTR as written: digits give a whole rate, anything else a number may be written as
// ("1.5", "2.0", "1e1") a fractional one.
host::Rate rate_from_text(std::string_view text, const std::string& name) {
  const auto bad = [&](std::string_view why) {
    return SettingsError(fmt::format("{} must be {} (got '{}')", name, why, text));
  };
  if (text.empty()) throw bad("a number");
  const bool digits_only = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits_only) {
    std::int64_t whole = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), whole);
    if (error != std::errc() || end != text.data() + text.size()) throw bad("a number that fits");
    if (whole == 0) throw bad("greater than zero");
    return host::Rate::whole(whole);
  }
  double fractional = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fractional);
  if (error != std::errc() || end != text.data() + text.size()) throw bad("a number");
  if (!std::isfinite(fractional) || fractional <= 0) throw bad("a finite number greater than zero");
  return host::Rate::fractional(fractional);
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences need a surrogate pair
  }
  return units;
}

// The value of a `KEY = "..."` line, found without parsing, so that a file TOML cannot parse
// still has its secrets (bot_token, webhook_secret) kept out of the error text.
std::optional<std::string> scan_value(std::string_view text, std::string_view key) {
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
    const auto equals = line.find('=', start);
    if (equals == std::string::npos) continue;
    std::string value = line.substr(equals + 1);
    const auto first = value.find_first_not_of(" \t\"'");
    const auto last = value.find_last_not_of(" \t\"'\r");
    if (first == std::string::npos || last < first) continue;
    return value.substr(first, last - first + 1);
  }
  return std::nullopt;
}

void read_text_table(const toml::table& table, std::string_view table_name,
                     const std::vector<std::pair<std::string_view, std::string*>>& fields,
                     std::string_view source, RawSettings& raw) {
  for (const auto& [key, node] : table) {
    const std::string qualified = fmt::format("{}.{}", table_name, key.str());
    const std::string name = file_name(qualified, node, source);
    std::string* field = nullptr;
    for (const auto& [known, target] : fields) {
      if (known == key.str()) field = target;
    }
    if (field == nullptr) throw SettingsError(fmt::format("unknown setting {}", name));
    raw.texts.push_back({{expect_string(node, name), name}, field});
  }
}

host::PaymentOption read_payment_option(const toml::node& node, const std::string& name) {
  const auto* table = node.as_table();
  if (table == nullptr) throw SettingsError(fmt::format("{} must be a table", name));
  std::optional<std::string> text;
  std::optional<std::variant<std::string, std::int64_t>> data;
  for (const auto& [key, value] : *table) {
    const std::string field = fmt::format("{}.{}", name, key.str());
    if (key.str() == "text") {
      text = expect_string(value, field);
    } else if (key.str() == "callback_data") {
      if (const auto* whole = value.as_integer()) {
        data = whole->get();
      } else if (const auto* string = value.as_string()) {
        data = string->get();
      } else {
        throw SettingsError(fmt::format("{} must be a string or an integer", field));
      }
    } else {
      throw SettingsError(fmt::format("unknown setting {}", field));
    }
  }
  if (!text) throw SettingsError(fmt::format("{} has no text", name));
  if (!data) throw SettingsError(fmt::format("{} has no callback_data", name));
  return {std::move(*text), std::move(*data)};
}

std::size_t whole_number(const Named<std::string>& given, std::size_t least, std::size_t most) {
  const std::string& text = given.value;
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number < least || number > most) {
    throw SettingsError(fmt::format("{} must be a whole number from {} to {} (got '{}')",
                                    given.name, least, most, text));
  }
  return number;
}

// A Telegram chat id: a whole number, negative for a group or a channel, never zero.
std::int64_t chat_id(const Named<std::string>& given) {
  const std::string& text = given.value;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size() || number == 0) {
    throw SettingsError(fmt::format(
        "{} must be a chat id: a whole number other than 0, negative for a group (got '{}')",
        given.name, text));
  }
  return number;
}

// The token's value never goes into a text; its type is all there is to complain about.
void read_file_value(const SettingRow& row, const toml::node& node, const std::string& name,
                     RawSettings& raw) {
  switch (row.file_value) {
    case FileValue::string:
      raw.*row.raw = Named<std::string>{expect_string(node, name), name};
      return;
    case FileValue::boolean: {
      const auto* flag = node.as_boolean();
      if (flag == nullptr) throw SettingsError(fmt::format("{} must be true or false", name));
      raw.*row.raw = Named<std::string>{flag->get() ? "true" : "false", name};
      return;
    }
    case FileValue::whole_number: {
      // as_integer, not value<std::int64_t>: toml++ 3.3 converts a float to int64 for that
      // without a range check (undefined behaviour for 1e30).
      const auto* number = node.as_integer();
      if (number == nullptr) throw SettingsError(fmt::format("{} must be a whole number", name));
      raw.*row.raw = Named<std::string>{std::to_string(number->get()), name};
      return;
    }
    case FileValue::rate: raw.rate = Named<host::Rate>{rate_from_node(node, name), name}; return;
  }
}

void read_file_settings(std::string_view toml_text, std::string_view source, Settings& defaults,
                        RawSettings& raw) {
  toml::table document;
  try {
    document = toml::parse(toml_text, source);
  } catch (const toml::parse_error& error) {
    std::string description =
        fmt::format("{}: {}", describe_place(error.source(), source), error.description());
    for (const std::string_view key : {"bot_token", "webhook_secret"}) {
      if (auto secret = scan_value(toml_text, key))
        description = redact_token(description, *secret);
    }
    throw SettingsError(std::move(description));
  }

  for (const auto& [key, node] : document) {
    const std::string name = file_name(key.str(), node, source);
    // A named copy: clang 14 cannot capture a structured binding.
    const std::string_view file_key = key.str();
    const auto* row =
        std::find_if(std::begin(kSettingRows), std::end(kSettingRows),
                     [file_key](const SettingRow& row) { return row.file_key == file_key; });
    if (row != std::end(kSettingRows)) {
      read_file_value(*row, node, name, raw);
    } else if (key.str() == "texts") {
      const auto* table = node.as_table();
      if (table == nullptr) throw SettingsError(fmt::format("{} must be a table", name));
      read_text_table(*table, "texts",
                      {{"AMOUNT_TEXT", &defaults.texts.AMOUNT_TEXT},
                       {"ENTER_SUM", &defaults.texts.ENTER_SUM},
                       {"DEFAULT_PAYMENT_MESSAGE", &defaults.texts.DEFAULT_PAYMENT_MESSAGE},
                       {"PAYSUPPORT_TEXT", &defaults.texts.PAYSUPPORT_TEXT},
                       {"TERMS_TEXT", &defaults.texts.TERMS_TEXT}},
                      source, raw);
    } else if (key.str() == "buttons") {
      const auto* table = node.as_table();
      if (table == nullptr) throw SettingsError(fmt::format("{} must be a table", name));
      read_text_table(*table, "buttons",
                      {{"BACK", &defaults.buttons.BACK},
                       {"CUSTOM_AMOUNT", &defaults.buttons.CUSTOM_AMOUNT},
                       {"STARS_BOT", &defaults.buttons.STARS_BOT},
                       {"PAY", &defaults.buttons.PAY}},
                      source, raw);
    } else if (key.str() == "payment_options") {
      const auto* array = node.as_array();
      if (array == nullptr) {
        throw SettingsError(
            fmt::format("{} must be an array of tables ([[payment_options]])", name));
      }
      std::vector<Named<host::PaymentOption>> options;
      for (std::size_t index = 0; index < array->size(); ++index) {
        const toml::node& element = *array->get(index);
        const std::string option_name = fmt::format("payment_options[{}]", index);
        options.push_back({read_payment_option(element, option_name), option_name});
      }
      raw.payment_options = std::move(options);
    } else {
      throw SettingsError(fmt::format("unknown setting {}", name));
    }
  }
}

void read_environment(const Environment& environment, RawSettings& raw) {
  // The token and the file that holds it are one setting given two ways: either of them in the
  // environment replaces both of the file's.
  const auto given = [&environment](std::string_view name) {
    const auto value = environment(name);
    return value && !value->empty();
  };
  if (given("BOT_TOKEN") || given("BOT_TOKEN_FILE")) {
    raw.bot_token.reset();
    raw.bot_token_file.reset();
  }
  for (const SettingRow& row : kSettingRows) {
    // An empty variable counts as not set, as `VAR= stars-bot run` is meant.
    auto value = environment(row.environment);
    if (value && !value->empty()) {
      raw.*row.raw = Named<std::string>{std::move(*value), std::string(row.environment)};
    }
  }
}

LogLevel parse_log_level(const Named<std::string>& level) {
  std::string lower;
  for (char c : level.value)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return LogLevel::debug;
  if (lower == "info") return LogLevel::info;
  if (lower == "warning") return LogLevel::warning;
  if (lower == "error") return LogLevel::error;
  throw SettingsError(fmt::format("{} must be one of debug, info, warning, error (got '{}')",
                                  level.name, level.value));
}

// The URL in its settled form: "sqlite:PATH", or the PostgreSQL URL as given.
std::string parse_database_url(const Named<std::string>& url) {
  try {
    return host::DatabaseUrl::parse(url.value).url();
  } catch (const host::DatabaseError& error) {
    // The host's text does not repeat the value: a PostgreSQL URL may carry its password.
    throw SettingsError(fmt::format("{} {}", url.name, error.what()));
  }
}

bool has_scheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  for (auto scheme : schemes) {
    if (url.starts_with(scheme) && url.size() > scheme.size()) return true;
  }
  return false;
}

// Where users reach the operator: a Telegram @username (5 to 32 of a-z, 0-9 and _) or a link.
std::string support_contact(const Named<std::string>& given) {
  const std::string& text = given.value;
  const auto username_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  const bool username = text.starts_with('@') && text.size() >= 6 && text.size() <= 33 &&
                        std::all_of(text.begin() + 1, text.end(), username_char);
  const bool link = has_scheme(text, {"https://", "http://", "tg://", "mailto:"}) &&
                    text.find_first_of(" \t\r\n") == std::string::npos;
  if (!username && !link) {
    throw SettingsError(fmt::format(
        "{} must be an @username or a link (https://, tg:// or mailto:) users can reach the "
        "operator at (got '{}')",
        given.name, text));
  }
  return text;
}

// Telegram's servers only post to https; plain http can only be meant for a Bot API server
// or a TLS-terminating proxy on this same machine.
bool is_loopback_http_url(std::string_view text) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme_id() != boost::urls::scheme::http) return false;
  // Boost.URL 1.81 reads "http://127.0.0.1.example.org/" as the host 127.0.0.1 followed by the
  // path ".example.org/"; a path that does not start with '/' means the host was longer.
  if (!url->encoded_path().empty() && !url->encoded_path().starts_with('/')) return false;
  switch (url->host_type()) {
    case boost::urls::host_type::ipv4: return url->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6: return url->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url->host();
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return host == "localhost";
    }
    default: return false;
  }
}

}  // namespace

void check_webhook_url(std::string_view url, std::string_view name) {
  if (has_scheme(url, {"https://"}) || is_loopback_http_url(url)) return;
  throw SettingsError(fmt::format(
      "{} must be an https:// URL, or http:// to this machine (127.0.0.0/8, ::1, localhost) "
      "for a local Bot API server or reverse proxy (got '{}')",
      name, url));
}

namespace {

// The token from a file of its own (systemd's LoadCredential=, a container's secret), so that it
// stays out of the environment and of the settings file. One line; the line end is not part of it.
// The contents are never quoted: they may be the token with a typo.
std::string read_token_file(const Named<std::string>& file) {
  std::error_code ignored;
  std::ifstream input(file.value, std::ios::binary);
  if (std::filesystem::is_directory(file.value, ignored) || !input.is_open()) {
    throw SettingsError(fmt::format("{}: cannot read the file '{}'", file.name, file.value));
  }
  std::ostringstream contents;
  contents << input.rdbuf();
  std::string token = contents.str();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
  if (token.empty()) {
    throw SettingsError(fmt::format("{}: the file '{}' is empty", file.name, file.value));
  }
  if (token.find_first_of(" \t\r\n") != std::string::npos) {
    throw SettingsError(fmt::format(
        "{}: the file '{}' must hold the token alone, on one line, without spaces (the contents "
        "are not shown)",
        file.name, file.value));
  }
  return token;
}

// The CA file is read here as the client will read it, so that a missing, unreadable or empty
// one stops the program at start with its name, not at the first call with a TLS error.
std::string check_ca_file(const Named<std::string>& file) {
  std::error_code ignored;
  if (std::filesystem::is_directory(file.value, ignored) || !std::ifstream(file.value).is_open()) {
    throw SettingsError(fmt::format("{}: cannot read the file '{}'", file.name, file.value));
  }
  const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                      X509_STORE_free);
  const bool loaded = store && X509_STORE_load_file(store.get(), file.value.c_str()) == 1;
  ERR_clear_error();  // the reason is said below; it must not surface in a later TLS error
  if (!loaded) {
    throw SettingsError(
        fmt::format("{}: the file '{}' holds no PEM certificate to trust", file.name, file.value));
  }
  return file.value;
}

void check_listen_address(const Named<std::string>& listen) {
  const auto address = split_host_port(listen.value);
  if (!address || address->host.empty() || address->port == 0) {
    throw SettingsError(fmt::format("{} must be HOST:PORT with a port from 1 to 65535 (got '{}')",
                                    listen.name, listen.value));
  }
}

std::string option_data_text(const std::variant<std::string, std::int64_t>& data) {
  if (const auto* text = std::get_if<std::string>(&data)) return *text;
  return std::to_string(std::get<std::int64_t>(data));
}

// Each preset must carry "amount|N" with a whole N that costs at least one Star, fit Telegram's
// callback data once the module prefixes it, and give an invoice title Telegram accepts.
void check_payment_options(const std::vector<Named<host::PaymentOption>>& options,
                           const Settings& settings, const std::string& message_name) {
  std::optional<std::int64_t> largest;
  for (const auto& [option, name] : options) {
    if (option.text.empty()) throw SettingsError(fmt::format("{}.text is empty", name));
    const std::string data = option_data_text(option.callback_data);
    if (!std::string_view(data).starts_with(kAmountPrefix)) {
      throw SettingsError(
          fmt::format("{}.callback_data '{}' must start with \"{}\"", name, data, kAmountPrefix));
    }
    if (kModuleDataPrefix.size() + data.size() > kMaxCallbackDataBytes) {
      throw SettingsError(fmt::format("{}.callback_data is longer than Telegram's {} bytes", name,
                                      kMaxCallbackDataBytes - kModuleDataPrefix.size()));
    }
    const auto amount =
        stars_pay::parse_amount_text(std::string_view(data).substr(kAmountPrefix.size()));
    if (!amount) {
      throw SettingsError(fmt::format("{}.callback_data '{}' carries no whole amount", name, data));
    }
    std::int64_t stars = 0;
    try {
      stars = stars_pay::stars_price(*amount, settings.config.RUB_TO_XTR);
    } catch (const framework::Error&) {
      stars = 0;
    }
    if (stars < 1) {
      throw SettingsError(fmt::format(
          "{}: the amount {} costs less than one Star at the rate {} (RUB_TO_XTR); Telegram refuses such an "
          "invoice",
          name, *amount, stars_pay::format_rate(settings.config.RUB_TO_XTR)));
    }
    if (!largest || *amount > *largest) largest = *amount;
  }
  if (!largest) return;
  std::string title;
  try {
    title = stars_pay::expand_payment_message(settings.texts.DEFAULT_PAYMENT_MESSAGE, *largest);
  } catch (const framework::Error& error) {
    throw SettingsError(fmt::format("{} is not a valid template: {}", message_name, error.what()));
  }
  const std::size_t length = utf16_length(title);
  if (length == 0 || length > kMaxInvoiceTitle) {
    throw SettingsError(fmt::format(
        "{} gives the invoice title '{}' ({} characters) for the amount {}; Telegram allows 1 to {}",
        message_name, title, length, *largest, kMaxInvoiceTitle));
  }
}

void check(RawSettings raw, Settings& settings) {
  for (auto& [text, field] : raw.texts) {
    if (text.value.empty()) throw SettingsError(fmt::format("{} is empty", text.name));
    *field = std::move(text.value);
  }
  if (raw.bot_token && raw.bot_token_file) {
    throw SettingsError(fmt::format("{} and {} are both set; the token comes from one of them",
                                    raw.bot_token->name, raw.bot_token_file->name));
  }
  if (raw.bot_token) settings.bot_token = std::move(raw.bot_token->value);
  if (raw.bot_token_file) settings.bot_token = read_token_file(*raw.bot_token_file);
  if (raw.bot_api_url) {
    if (!has_scheme(raw.bot_api_url->value, {"https://", "http://"})) {
      throw SettingsError(fmt::format("{} must be an http:// or https:// URL (got '{}')",
                                      raw.bot_api_url->name, raw.bot_api_url->value));
    }
    settings.bot_api_url = std::move(raw.bot_api_url->value);
    while (settings.bot_api_url.ends_with('/')) settings.bot_api_url.pop_back();
  }
  if (raw.bot_api_ca_file) settings.bot_api_ca_file = check_ca_file(*raw.bot_api_ca_file);
  if (raw.bot_api_test_environment) {
    const auto& [given, name] = *raw.bot_api_test_environment;
    if (given != "true" && given != "false") {
      throw SettingsError(fmt::format("{} must be true or false (got '{}')", name, given));
    }
    settings.bot_api_test_environment = given == "true";
  }
  if (raw.database_url) settings.database_url = parse_database_url(*raw.database_url);
  // The environment wins over the file.
  if (raw.rate_text) {
    settings.config.RUB_TO_XTR = rate_from_text(raw.rate_text->value, raw.rate_text->name);
  } else if (raw.rate) {
    settings.config.RUB_TO_XTR = raw.rate->value;
  }
  if (raw.stars_bot_url) {
    if (!has_scheme(raw.stars_bot_url->value, {"https://", "http://", "tg://"})) {
      throw SettingsError(fmt::format("{} must be an https://, http:// or tg:// link (got '{}')",
                                      raw.stars_bot_url->name, raw.stars_bot_url->value));
    }
    settings.config.STARS_BOT_URL = std::move(raw.stars_bot_url->value);
  }
  if (raw.log_level) settings.log_level = parse_log_level(*raw.log_level);
  if (raw.webhook_url) {
    check_webhook_url(raw.webhook_url->value, raw.webhook_url->name);
    settings.webhook_url = std::move(raw.webhook_url->value);
  }
  if (raw.webhook_secret) {
    // The value is never quoted, not even when it is wrong: it may be the right one mistyped.
    if (!valid_webhook_secret(raw.webhook_secret->value)) {
      throw SettingsError(fmt::format(
          "{} must be 1 to {} characters, each a letter A-Z or a-z, a digit, _ or - (the value is "
          "not shown)",
          raw.webhook_secret->name, kMaxWebhookSecretLength));
    }
    settings.webhook_secret = std::move(raw.webhook_secret->value);
  }
  if (raw.webhook_listen) {
    check_listen_address(*raw.webhook_listen);
    settings.webhook_listen = std::move(raw.webhook_listen->value);
  }
  if (raw.metrics_listen) {
    // A bare port stays on this machine: the metrics are for a scraper beside the bot, not for
    // the world.
    const auto& [given, name] = *raw.metrics_listen;
    std::string listen = given.find(':') == std::string::npos ? "127.0.0.1:" + given : given;
    try {
      check_listen_address({listen, name});
    } catch (const SettingsError&) {
      throw SettingsError(fmt::format(
          "{} must be PORT or HOST:PORT with a port from 1 to 65535 (got '{}')", name, given));
    }
    settings.metrics_listen = std::move(listen);
  }
  if (raw.max_concurrent_chats) {
    settings.max_concurrent_chats =
        whole_number(*raw.max_concurrent_chats, 1, kMaxConcurrentChatsLimit);
  }
  if (raw.webhook_max_connections) {
    settings.webhook_max_connections =
        whole_number(*raw.webhook_max_connections, 1, kWebhookMaxConnectionsLimit);
  }
  if (raw.max_retry_after) {
    settings.max_retry_after =
        std::chrono::seconds(whole_number(*raw.max_retry_after, 1, kMaxRetryAfterLimit.count()));
  }
  if (raw.bot_api_max_connections) {
    settings.bot_api_max_connections =
        whole_number(*raw.bot_api_max_connections, 1, kBotApiMaxConnectionsLimit);
  } else {
    // A connection for every chat handled at once, and two besides (the long poll; a
    // pre-checkout answer or a notice, which belong to no chat's run). Any chat's call may be
    // held by Telegram for seconds (flood control, a slow data centre), and a chat whose call
    // waits for a connection another chat holds is held back by it: below that, 64 chats held
    // for 6 s kept every other user waiting 12 s. Rather than calls giving up their turn, or
    // multiplexing that api.telegram.org does not offer (HTTP/1.1 only), connections are simply
    // enough: they are opened only when calls overlap, and closed after 30 s idle, so a quiet
    // bot keeps few (what 1000 cost: bench/README.md).
    settings.bot_api_max_connections =
        std::min<std::size_t>(settings.max_concurrent_chats + 2, kBotApiMaxConnectionsLimit);
  }

  if (raw.redis_url) {
    try {
      host::parse_redis_url(raw.redis_url->value);
    } catch (const framework::Error& error) {
      // The reason never repeats the URL, which may carry the password.
      throw SettingsError(fmt::format("{}: {}", raw.redis_url->name, error.what()));
    }
    settings.redis_url = std::move(raw.redis_url->value);
  }
  if (raw.conversation_ttl) {
    settings.conversation_ttl =
        std::chrono::seconds(whole_number(*raw.conversation_ttl, 0, kConversationTtlLimit.count()));
  }
  if (raw.support_chat_id) settings.support_chat_id = chat_id(*raw.support_chat_id);
  if (raw.support_contact) settings.support_contact = support_contact(*raw.support_contact);

  std::string message_name = "texts.DEFAULT_PAYMENT_MESSAGE";
  for (const auto& [text, field] : raw.texts) {
    if (field == &settings.texts.DEFAULT_PAYMENT_MESSAGE) message_name = text.name;
  }
  std::vector<Named<host::PaymentOption>> options;
  if (raw.payment_options) {
    options = std::move(*raw.payment_options);
  } else {
    for (std::size_t index = 0; index < settings.texts.PAYMENT_OPTIONS.size(); ++index) {
      options.push_back({settings.texts.PAYMENT_OPTIONS[index],
                         fmt::format("payment_options[{}] (default)", index)});
    }
  }
  check_payment_options(options, settings, message_name);
  settings.texts.PAYMENT_OPTIONS.clear();
  for (auto& option : options) settings.texts.PAYMENT_OPTIONS.push_back(std::move(option.value));
}

Settings load(std::optional<std::string_view> toml_text, std::string_view source,
              const Environment& environment) {
  Settings settings;
  RawSettings raw;
  std::vector<std::string>
      secrets;  // every token and webhook secret given, to keep out of error texts
  const auto note_secrets = [&] {
    if (raw.bot_token) secrets.push_back(raw.bot_token->value);
    if (raw.webhook_secret) secrets.push_back(raw.webhook_secret->value);
  };
  try {
    if (toml_text) read_file_settings(*toml_text, source, settings, raw);
    note_secrets();
    read_environment(environment, raw);
    note_secrets();
    check(std::move(raw), settings);
    return settings;
  } catch (const SettingsError& error) {
    // The checks never quote a secret, but a secret pasted into another setting would be.
    std::string text = error.what();
    for (const auto& secret : secrets) text = redact_token(std::move(text), secret);
    throw SettingsError(text);
  }
}

}  // namespace

std::vector<SettingName> setting_names() {
  std::vector<SettingName> names;
  for (const SettingRow& row : kSettingRows) names.push_back({row.environment, row.file_key});
  return names;
}

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

Settings load_settings(const std::optional<std::filesystem::path>& file,
                       const Environment& environment) {
  if (!file) return load(std::nullopt, {}, environment);
  std::ifstream input(*file, std::ios::binary);
  if (!input) {
    throw SettingsError(fmt::format("--config: cannot read the file '{}'", file->string()));
  }
  std::ostringstream contents;
  contents << input.rdbuf();
  return load(contents.str(), file->string(), environment);
}

Settings load_settings_from_text(std::string_view toml_text, std::string_view source,
                                 const Environment& environment) {
  return load(toml_text, source, environment);
}

std::string redact_token(std::string text, std::string_view token) {
  if (token.empty()) return text;
  constexpr std::string_view kRedacted = "<redacted>";
  for (auto found = text.find(token); found != std::string::npos;
       found = text.find(token, found + kRedacted.size())) {
    text.replace(found, token.size(), kRedacted);
  }
  return text;
}

}  // namespace app
