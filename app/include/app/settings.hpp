#pragma once

// The program's settings: a TOML file, then environment variables that override it. Everything
// is checked here, before the bot sends anything, so that a bad setting stops the program at
// once with a text that names it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/errors.hpp"
#include "host/config.hpp"
#include "host/texts.hpp"

namespace app {

// A setting that cannot be used. The text names the setting and never contains the bot token.
class SettingsError : public framework::Error {
public:
  using framework::Error::Error;
};

enum class LogLevel { debug, info, warning, error };

struct Settings {
  // Secret: never logged or printed. Empty when not given (only `run` needs it). Given as
  // BOT_TOKEN, or read from the file BOT_TOKEN_FILE names.
  std::string bot_token;
  // The base before /bot<token>/.
  std::string bot_api_url = "https://api.telegram.org";
  // Telegram's test environment: the calls go to /bot<token>/test/METHOD, where the bots and
  // users made there live.
  bool bot_api_test_environment = false;
  // A PEM file of certificates trusted for the Bot API besides the system's (a local Bot API
  // server's authority, the emulator's throw-away certificate); checked readable at load.
  std::optional<std::string> bot_api_ca_file;
  // DATABASE_URL: "sqlite:PATH", or a PostgreSQL URL (a secret: it may carry a password, so it is
  // never logged or printed; host::DatabaseUrl::description() names it in messages).
  std::string database_url = "sqlite:stars.db";
  host::Config config;
  host::Texts texts;
  host::Buttons buttons;
  LogLevel log_level = LogLevel::info;
  std::optional<std::string> webhook_url;
  // Secret: never logged or printed. The secret_token every replica serves the webhook with;
  // none: derived from the bot token (webhook_secret.hpp), so that replicas agree unconfigured.
  std::optional<std::string> webhook_secret;
  std::string webhook_listen = "127.0.0.1:8080";
  // Chats whose updates are handled at once; a chat waiting on a slow call holds one.
  std::size_t max_concurrent_chats = 1000;
  // Open webhook connections; none: as many as the open-files limit leaves room for
  // (webhook_connections_for).
  std::optional<std::size_t> webhook_max_connections;
  // The longest a 429's retry_after is obeyed for; a longer one is cut to this, and logged.
  std::chrono::seconds max_retry_after{60};
  // Connections to the Bot API open at once; the calls beyond them wait for one. Unset: two
  // more than max_concurrent_chats, so that no chat waits for a connection another holds.
  std::size_t bot_api_max_connections = 1002;
  // The Redis server that keeps the conversations (REDIS_URL, its form checked), shared by every
  // replica of the bot; none: they are kept in the database. Secret: it may carry a password.
  std::optional<std::string> redis_url;
  // How long Redis keeps a conversation after its last write; zero: for ever.
  std::chrono::seconds conversation_ttl{std::chrono::days(7)};
  // The chat /paysupport passes the users' questions to (a group's id is negative); none:
  // /paysupport only shows the support text and the user's payments.
  std::optional<std::int64_t> support_chat_id;
  // Where /paysupport tells the users to write to the operator: an @username or a link.
  std::optional<std::string> support_contact;
  // Where /metrics and /healthz are served, HOST:PORT (a bare port: on 127.0.0.1); none: not
  // served.
  std::optional<std::string> metrics_listen;
};

inline constexpr std::size_t kMaxConcurrentChatsLimit = 100000;
inline constexpr std::size_t kWebhookMaxConnectionsLimit = 100000;
inline constexpr std::chrono::seconds kMaxRetryAfterLimit{3600};
inline constexpr std::size_t kBotApiMaxConnectionsLimit = 10000;
inline constexpr std::chrono::seconds kConversationTtlLimit{std::chrono::days(3650)};

// Each setting's environment variable and its key in the settings file, in the order they are
// read (the file's [texts], [buttons] and [[payment_options]] tables aside).
struct SettingName {
  std::string_view environment;
  std::string_view file_key;
};
[[nodiscard]] std::vector<SettingName> setting_names();

// Looks up an environment variable; the tests pass their own table.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
Environment process_environment();

// Reads the file (when given), applies the environment over it and checks the result. Throws
// SettingsError.
Settings load_settings(const std::optional<std::filesystem::path>& file,
                       const Environment& environment);

// The same from TOML text; `source` names it in error texts.
Settings load_settings_from_text(std::string_view toml_text, std::string_view source,
                                 const Environment& environment);

// Replaces every occurrence of the token in `text` with "<redacted>", for texts that may have
// picked it up from somewhere else (a URL in a library's error).
std::string redact_token(std::string text, std::string_view token);

// A webhook URL `run` can serve: https, or plain http to this machine. SettingsError naming
// `name` otherwise.
void check_webhook_url(std::string_view url, std::string_view name);

}  // namespace app
