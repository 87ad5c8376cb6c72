#include "app/settings.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../host/temp_directory.hpp"
#include "emulator/certificate.hpp"

namespace app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "987654:SECRET-token_value";

using Variables = std::map<std::string, std::string, std::less<>>;

Environment environment_of(Variables variables) {
  return [variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

Settings load(std::string_view toml, Variables variables = {}) {
  return load_settings_from_text(toml, "settings.toml", environment_of(std::move(variables)));
}

constexpr std::string_view kFullFile = R"(
bot_token = "111:file-token"
bot_api_url = "http://127.0.0.1:8081/"
bot_api_test_environment = true
database_url = "sqlite:/var/lib/stars/bot.db"
rub_to_xtr = 3
stars_bot_url = "https://t.me/OtherBot"
log_level = "debug"
webhook_url = "https://bot.example.org/hook"
webhook_listen = "0.0.0.0:9000"
webhook_secret = "file-secret_1"
max_concurrent_chats = 500
webhook_max_connections = 200
max_retry_after = 30
bot_api_max_connections = 16
redis_url = "redis://:file-pass@10.0.0.5:6380/1"
conversation_ttl = 3600
support_chat_id = -1001234567890

[texts]
AMOUNT_TEXT = "Сколько?"
ENTER_SUM = "Введите сумму"
DEFAULT_PAYMENT_MESSAGE = "Top-up {amount}"
PAYSUPPORT_TEXT = "Пишите"
TERMS_TEXT = "Условия"

[buttons]
BACK = "Back"
CUSTOM_AMOUNT = "Other"
STARS_BOT = "Buy"
PAY = "Pay"

[[payment_options]]
text = "150 ₽"
callback_data = "amount|150"

[[payment_options]]
text = "900 ₽"
callback_data = "amount|900"
)";

TEST(SettingsFromFile, EveryKeyIsRead) {
  const Settings settings = load(kFullFile);
  EXPECT_EQ(settings.bot_token, "111:file-token");
  EXPECT_EQ(settings.bot_api_url, "http://127.0.0.1:8081");  // trailing slash dropped
  EXPECT_TRUE(settings.bot_api_test_environment);
  EXPECT_EQ(settings.database_url, "sqlite:/var/lib/stars/bot.db");
  EXPECT_EQ(settings.config.RUB_TO_XTR, host::Rate::whole(3));
  EXPECT_EQ(settings.config.STARS_BOT_URL, "https://t.me/OtherBot");
  EXPECT_EQ(settings.log_level, LogLevel::debug);
  EXPECT_EQ(settings.webhook_url, "https://bot.example.org/hook");
  EXPECT_EQ(settings.webhook_listen, "0.0.0.0:9000");
  EXPECT_EQ(settings.webhook_secret, "file-secret_1");
  EXPECT_EQ(settings.max_concurrent_chats, 500U);
  EXPECT_EQ(settings.webhook_max_connections, 200U);
  EXPECT_EQ(settings.max_retry_after, std::chrono::seconds(30));
  EXPECT_EQ(settings.bot_api_max_connections, 16U);
  EXPECT_EQ(settings.redis_url, "redis://:file-pass@10.0.0.5:6380/1");
  EXPECT_EQ(settings.conversation_ttl, std::chrono::seconds(3600));
  EXPECT_EQ(settings.support_chat_id, -1001234567890);
  EXPECT_EQ(settings.texts.AMOUNT_TEXT, "Сколько?");
  EXPECT_EQ(settings.texts.PAYSUPPORT_TEXT, "Пишите");
  EXPECT_EQ(settings.texts.TERMS_TEXT, "Условия");
  EXPECT_EQ(settings.texts.ENTER_SUM, "Введите сумму");
  EXPECT_EQ(settings.texts.DEFAULT_PAYMENT_MESSAGE, "Top-up {amount}");
  EXPECT_EQ(settings.buttons.BACK, "Back");
  EXPECT_EQ(settings.buttons.CUSTOM_AMOUNT, "Other");
  EXPECT_EQ(settings.buttons.STARS_BOT, "Buy");
  EXPECT_EQ(settings.buttons.PAY, "Pay");
  const std::vector<host::PaymentOption> options{{"150 ₽", "amount|150"},
                                                 {"900 ₽", "amount|900"}};
  EXPECT_EQ(settings.texts.PAYMENT_OPTIONS, options);
}

TEST(SettingsFromFile, NothingGivenKeepsTheHostDefaults) {
  const Settings settings = load("");
  const Settings defaults;
  EXPECT_TRUE(settings.bot_token.empty());
  EXPECT_EQ(settings.bot_api_url, "https://api.telegram.org");
  EXPECT_EQ(settings.database_url, "sqlite:stars.db");
  EXPECT_EQ(settings.config.RUB_TO_XTR, host::Rate::whole(2));
  EXPECT_EQ(settings.log_level, LogLevel::info);
  EXPECT_FALSE(settings.webhook_url.has_value());
  EXPECT_EQ(settings.webhook_listen, "127.0.0.1:8080");
  EXPECT_FALSE(settings.webhook_secret.has_value());
  EXPECT_FALSE(settings.redis_url.has_value());  // conversations in the database
  EXPECT_EQ(settings.conversation_ttl, std::chrono::seconds(604800));
  EXPECT_FALSE(settings.support_chat_id.has_value());  // /paysupport takes no questions
  EXPECT_EQ(settings.texts.PAYSUPPORT_TEXT, defaults.texts.PAYSUPPORT_TEXT);
  EXPECT_EQ(settings.texts.PAYMENT_OPTIONS, defaults.texts.PAYMENT_OPTIONS);
  EXPECT_EQ(settings.texts.DEFAULT_PAYMENT_MESSAGE, defaults.texts.DEFAULT_PAYMENT_MESSAGE);
}

TEST(SettingsFromFile, SqliteUrlWithEmptyHostNamesAnAbsolutePath) {
  EXPECT_EQ(load(R"(database_url = "sqlite:///tmp/x.db")").database_url, "sqlite:/tmp/x.db");
  EXPECT_EQ(load(R"(database_url = "sqlite:data/x.db")").database_url, "sqlite:data/x.db");
}

TEST(SettingsDatabase, APostgresqlUrlIsKeptAsGiven) {
  for (const char* url :
       {"postgresql://bot:secret@db.example:5432/stars?sslmode=require",
        "postgres://db.example/stars", "postgresql:///stars?host=/run/postgresql"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(load("", {{"DATABASE_URL", url}}).database_url, url);
  }
}

// libpq's own reason may quote the part it could not read: here, the password.
TEST(SettingsDatabase, APostgresqlUrlLibpqCannotReadIsNamedWithoutItsValue) {
  try {
    load("", {{"DATABASE_URL", "postgresql://bot:pa%zzss@db.example/stars"}});
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr("DATABASE_URL"));
    EXPECT_THAT(error.what(), Not(HasSubstr("pa%zzss")));
    EXPECT_THAT(error.what(), Not(HasSubstr("zz")));
  }
}

struct OverrideCase {
  const char* variable;
  const char* value;
  std::function<void(const Settings&)> check;
};

TEST(SettingsFromEnvironment, EachVariableOverridesTheFile) {
  const std::vector<OverrideCase> cases{
      {"BOT_TOKEN", "222:env-token",
       [](const Settings& s) { EXPECT_EQ(s.bot_token, "222:env-token"); }},
      {"BOT_API_URL", "http://localhost:9999",
       [](const Settings& s) { EXPECT_EQ(s.bot_api_url, "http://localhost:9999"); }},
      {"DATABASE_URL", "sqlite:env.db",
       [](const Settings& s) { EXPECT_EQ(s.database_url, "sqlite:env.db"); }},
      {"RUB_TO_XTR", "5",
       [](const Settings& s) { EXPECT_EQ(s.config.RUB_TO_XTR, host::Rate::whole(5)); }},
      {"STARS_BOT_URL", "tg://resolve?domain=PremiumBot",
       [](const Settings& s) {
         EXPECT_EQ(s.config.STARS_BOT_URL, "tg://resolve?domain=PremiumBot");
       }},
      {"LOG_LEVEL", "warning",
       [](const Settings& s) { EXPECT_EQ(s.log_level, LogLevel::warning); }},
      {"LOG_LEVEL", "ERROR", [](const Settings& s) { EXPECT_EQ(s.log_level, LogLevel::error); }},
      {"WEBHOOK_URL", "https://env.example/hook",
       [](const Settings& s) { EXPECT_EQ(s.webhook_url, "https://env.example/hook"); }},
      // Plain http only to this machine: a local Bot API server or a TLS-terminating proxy.
      {"WEBHOOK_URL", "http://127.0.0.1:8443/hook",
       [](const Settings& s) { EXPECT_EQ(s.webhook_url, "http://127.0.0.1:8443/hook"); }},
      {"WEBHOOK_URL", "http://127.3.4.5/hook",
       [](const Settings& s) { EXPECT_EQ(s.webhook_url, "http://127.3.4.5/hook"); }},
      {"WEBHOOK_URL", "http://[::1]:9000/hook",
       [](const Settings& s) { EXPECT_EQ(s.webhook_url, "http://[::1]:9000/hook"); }},
      {"WEBHOOK_URL", "http://LocalHost:8080/hook",
       [](const Settings& s) { EXPECT_EQ(s.webhook_url, "http://LocalHost:8080/hook"); }},
      {"WEBHOOK_LISTEN", "[::1]:8443",
       [](const Settings& s) { EXPECT_EQ(s.webhook_listen, "[::1]:8443"); }},
      {"WEBHOOK_SECRET", "Env-Secret_2",
       [](const Settings& s) { EXPECT_EQ(s.webhook_secret, "Env-Secret_2"); }},
      {"MAX_CONCURRENT_CHATS", "250",
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent_chats, 250U); }},
      {"WEBHOOK_MAX_CONNECTIONS", "64",
       [](const Settings& s) { EXPECT_EQ(s.webhook_max_connections, 64U); }},
      {"MAX_RETRY_AFTER", "5",
       [](const Settings& s) { EXPECT_EQ(s.max_retry_after, std::chrono::seconds(5)); }},
      {"BOT_API_MAX_CONNECTIONS", "200",
       [](const Settings& s) { EXPECT_EQ(s.bot_api_max_connections, 200U); }},
      {"BOT_API_TEST_ENVIRONMENT", "false",
       [](const Settings& s) { EXPECT_FALSE(s.bot_api_test_environment); }},
      {"REDIS_URL", "redis://redis.internal",
       [](const Settings& s) { EXPECT_EQ(s.redis_url, "redis://redis.internal"); }},
      {"CONVERSATION_TTL", "86400",
       [](const Settings& s) { EXPECT_EQ(s.conversation_ttl, std::chrono::seconds(86400)); }},
      {"CONVERSATION_TTL", "0",
       [](const Settings& s) { EXPECT_EQ(s.conversation_ttl, std::chrono::seconds(0)); }},
      // A group's id is negative, a private chat's positive.
      {"SUPPORT_CHAT_ID", "-100777",
       [](const Settings& s) { EXPECT_EQ(s.support_chat_id, -100777); }},
      {"SUPPORT_CHAT_ID", "4242", [](const Settings& s) { EXPECT_EQ(s.support_chat_id, 4242); }},
      {"SUPPORT_CONTACT", "@shop_support",
       [](const Settings& s) { EXPECT_EQ(s.support_contact, "@shop_support"); }},
      {"SUPPORT_CONTACT", "https://t.me/shop_support",
       [](const Settings& s) { EXPECT_EQ(s.support_contact, "https://t.me/shop_support"); }},
      // A bare port stays on this machine.
      {"METRICS_LISTEN", "9464",
       [](const Settings& s) { EXPECT_EQ(s.metrics_listen, "127.0.0.1:9464"); }},
      {"METRICS_LISTEN", "0.0.0.0:9464",
       [](const Settings& s) { EXPECT_EQ(s.metrics_listen, "0.0.0.0:9464"); }},
      {"METRICS_LISTEN", "[::1]:9464",
       [](const Settings& s) { EXPECT_EQ(s.metrics_listen, "[::1]:9464"); }},
      // An empty variable counts as not set: the file's value stays.
      {"BOT_TOKEN", "", [](const Settings& s) { EXPECT_EQ(s.bot_token, "111:file-token"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.value);
    c.check(load(kFullFile, {{c.variable, c.value}}));
  }
}

struct RateCase {
  const char* file_line;  // empty: none
  const char* variable;   // nullptr: not set
  std::variant<std::int64_t, double> expected;
};

TEST(SettingsRate, WholeAndFractionalAreKeptAsWritten) {
  const std::vector<RateCase> cases{
      {"rub_to_xtr = 2", nullptr, std::int64_t{2}},
      {"rub_to_xtr = 2.0", nullptr, 2.0},
      {"rub_to_xtr = 1.5", nullptr, 1.5},
      {"", "2", std::int64_t{2}},
      {"", "2.0", 2.0},
      {"", "1.5", 1.5},
      {"", "0.25", 0.25},
      {"rub_to_xtr = 1.5", "3", std::int64_t{3}},  // the environment wins, with its own form
      {"rub_to_xtr = 3", "1.5", 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file_line) + " / " + (c.variable ? c.variable : "unset"));
    Variables variables;
    if (c.variable) variables.emplace("RUB_TO_XTR", c.variable);
    const Settings settings = load(c.file_line, variables);
    EXPECT_EQ(settings.config.RUB_TO_XTR.value(), c.expected);
  }
}

struct BadCase {
  const char* what;
  std::string file;
  Variables variables;
  const char* names;  // the setting the text must name
};

// Every case also carries the token, in the file and in the environment: no text may show it.
TEST(SettingsErrors, EachBadSettingIsNamedAndTheTokenNeverShown) {
  const std::string token_line = std::string("bot_token = \"") + kToken + "\"\n";
  const std::vector<BadCase> cases{
      {"zero rate in the file", "rub_to_xtr = 0", {}, "rub_to_xtr"},
      {"zero fractional rate", "rub_to_xtr = 0.0", {}, "rub_to_xtr"},
      {"negative rate", "rub_to_xtr = -2", {}, "rub_to_xtr"},
      {"rate as text in the file", "rub_to_xtr = \"2\"", {}, "rub_to_xtr"},
      {"zero rate in the environment", "", {{"RUB_TO_XTR", "0"}}, "RUB_TO_XTR"},
      {"zero written as a fraction", "", {{"RUB_TO_XTR", "0.0"}}, "RUB_TO_XTR"},
      {"rate that is no number", "", {{"RUB_TO_XTR", "two"}}, "RUB_TO_XTR"},
      {"rate with a comma", "", {{"RUB_TO_XTR", "1,5"}}, "RUB_TO_XTR"},
      {"rate not finite", "", {{"RUB_TO_XTR", "inf"}}, "RUB_TO_XTR"},
      {"unknown top-level key", "rub_to_xtrr = 2", {}, "rub_to_xtrr"},
      {"unknown text", "[texts]\nAMOUNT = \"x\"", {}, "texts.AMOUNT"},
      {"unknown button", "[buttons]\nCANCEL = \"x\"", {}, "buttons.CANCEL"},
      {"unknown option key",
       "[[payment_options]]\ntext = \"1\"\ncallback_data = \"amount|1\"\nlabel = \"x\"",
       {},
       "payment_options[0].label"},
      {"option data without the prefix",
       "[[payment_options]]\ntext = \"100\"\ncallback_data = \"100\"",
       {},
       "payment_options[0].callback_data"},
      {"option data as a bare integer",
       "[[payment_options]]\ntext = \"100\"\ncallback_data = 100",
       {},
       "payment_options[0].callback_data"},
      {"option data with another prefix",
       "[[payment_options]]\ntext = \"1\"\ncallback_data = \"amount|100\"\n"
       "[[payment_options]]\ntext = \"2\"\ncallback_data = \"sum|2\"",
       {},
       "payment_options[1].callback_data"},
      {"option amount that is no number",
       "[[payment_options]]\ntext = \"x\"\ncallback_data = \"amount|x\"",
       {},
       "payment_options[0].callback_data"},
      {"option under one Star",
       "rub_to_xtr = 10\n[[payment_options]]\ntext = \"5\"\ncallback_data = \"amount|5\"",
       {},
       "payment_options[0]"},
      {"option without text",
       "[[payment_options]]\ncallback_data = \"amount|5\"",
       {},
       "payment_options[0]"},
      {"template with another field",
       "[texts]\nDEFAULT_PAYMENT_MESSAGE = \"Top-up {sum}\"",
       {},
       "DEFAULT_PAYMENT_MESSAGE"},
      {"template with a broken brace",
       "[texts]\nDEFAULT_PAYMENT_MESSAGE = \"Top-up {amount\"",
       {},
       "DEFAULT_PAYMENT_MESSAGE"},
      // 29 characters around the amount: 100 fits the 32 exactly, 100000 does not.
      {"title too long for the largest preset",
       "[texts]\nDEFAULT_PAYMENT_MESSAGE = \"Пополнение баланса бота на {amount} ₽\"\n"
       "[[payment_options]]\ntext = \"a\"\ncallback_data = \"amount|100\"\n"
       "[[payment_options]]\ntext = \"b\"\ncallback_data = \"amount|100000\"",
       {},
       "DEFAULT_PAYMENT_MESSAGE"},
      {"title empty", "[texts]\nDEFAULT_PAYMENT_MESSAGE = \"\"", {}, "DEFAULT_PAYMENT_MESSAGE"},
      {"bad log level in the file", "log_level = \"verbose\"", {}, "log_level"},
      {"bad log level in the environment", "", {{"LOG_LEVEL", "trace"}}, "LOG_LEVEL"},
      {"database of another kind", "", {{"DATABASE_URL", "mysql://u:p@h/db"}}, "DATABASE_URL"},
      {"database url without a path", "database_url = \"sqlite:\"", {}, "database_url"},
      {"api url without a scheme", "", {{"BOT_API_URL", "api.telegram.org"}}, "BOT_API_URL"},
      {"test environment neither true nor false",
       "",
       {{"BOT_API_TEST_ENVIRONMENT", "yes"}},
       "BOT_API_TEST_ENVIRONMENT must be true or false (got 'yes')"},
      {"test environment as text in the file",
       "bot_api_test_environment = \"true\"",
       {},
       "bot_api_test_environment"},
      {"CA file that does not exist",
       "",
       {{"BOT_API_CA_FILE", "/nonexistent/ca.pem"}},
       "BOT_API_CA_FILE: cannot read the file '/nonexistent/ca.pem'"},
      {"CA file that is a folder", "bot_api_ca_file = \"/\"", {}, "bot_api_ca_file"},
      {"CA file without a certificate",
       "",
       {{"BOT_API_CA_FILE", "/dev/null"}},
       "BOT_API_CA_FILE: the file '/dev/null' holds no PEM certificate"},
      {"webhook over plain http", "", {{"WEBHOOK_URL", "http://bot.example/hook"}}, "WEBHOOK_URL"},
      {"webhook over plain http to a private address",
       "",
       {{"WEBHOOK_URL", "http://10.0.0.1:8080/hook"}},
       "WEBHOOK_URL"},
      {"webhook over plain http to any address",
       "",
       {{"WEBHOOK_URL", "http://0.0.0.0/hook"}},
       "WEBHOOK_URL"},
      {"webhook over plain http to another ipv6 host",
       "",
       {{"WEBHOOK_URL", "http://[::2]/hook"}},
       "WEBHOOK_URL"},
      {"webhook to a name that starts like loopback",
       "",
       {{"WEBHOOK_URL", "http://127.0.0.1.example.org/hook"}},
       "WEBHOOK_URL"},
      {"webhook to a name after a loopback port",
       "",
       {{"WEBHOOK_URL", "http://127.0.0.1:8080.example.org/hook"}},
       "WEBHOOK_URL"},
      {"webhook to another host behind a loopback user name",
       "",
       {{"WEBHOOK_URL", "http://localhost:1@example.org/hook"}},
       "WEBHOOK_URL"},
      {"webhook to a name under localhost's",
       "",
       {{"WEBHOOK_URL", "http://localhost.example/hook"}},
       "WEBHOOK_URL"},
      {"webhook of another scheme", "", {{"WEBHOOK_URL", "ftp://127.0.0.1/hook"}}, "WEBHOOK_URL"},
      {"listen address without a port", "", {{"WEBHOOK_LISTEN", "127.0.0.1"}}, "WEBHOOK_LISTEN"},
      {"listen port out of range", "webhook_listen = \"0.0.0.0:70000\"", {}, "webhook_listen"},
      {"no chats at once", "", {{"MAX_CONCURRENT_CHATS", "0"}}, "MAX_CONCURRENT_CHATS"},
      {"chats at once not a number",
       "",
       {{"MAX_CONCURRENT_CHATS", "many"}},
       "MAX_CONCURRENT_CHATS"},
      {"chats at once as text in the file",
       "max_concurrent_chats = \"10\"",
       {},
       "max_concurrent_chats"},
      {"chats at once as a fraction", "max_concurrent_chats = 10.0", {}, "max_concurrent_chats"},
      // No int64 holds it: converting it to one would be undefined behaviour.
      {"chats at once as a float beyond 64 bits",
       "max_concurrent_chats = 5.5e74",
       {},
       "max_concurrent_chats"},
      {"no webhook connections", "webhook_max_connections = 0", {}, "webhook_max_connections"},
      {"a negative retry wait", "", {{"MAX_RETRY_AFTER", "-1"}}, "MAX_RETRY_AFTER"},
      {"a retry wait over an hour", "max_retry_after = 3601", {}, "max_retry_after"},
      {"no Bot API connections",
       "",
       {{"BOT_API_MAX_CONNECTIONS", "0"}},
       "BOT_API_MAX_CONNECTIONS must be a whole number from 1 to 10000 (got '0')"},
      {"more Bot API connections than allowed",
       "bot_api_max_connections = 10001",
       {},
       "bot_api_max_connections"},
      // The password given here is the token's text: the check below proves it is not shown.
      {"redis url of another scheme", "", {{"REDIS_URL", "https://redis.internal"}}, "REDIS_URL"},
      {"redis url over TLS", "redis_url = \"rediss://:SECRET-token@h:6380\"", {}, "redis_url"},
      {"redis url with a bad database",
       "",
       {{"REDIS_URL", "redis://:SECRET-token@h/zero"}},
       "REDIS_URL: the Redis URL has a database"},
      {"redis url without a host", "", {{"REDIS_URL", "redis://:SECRET-token@/0"}}, "REDIS_URL"},
      {"a negative conversation TTL", "", {{"CONVERSATION_TTL", "-1"}}, "CONVERSATION_TTL"},
      {"a conversation TTL in words", "", {{"CONVERSATION_TTL", "week"}}, "CONVERSATION_TTL"},
      {"a fractional conversation TTL", "conversation_ttl = 1.5", {}, "conversation_ttl"},
      {"a conversation TTL over ten years", "conversation_ttl = 315360001", {}, "conversation_ttl"},
      {"a metrics port of 0",
       "",
       {{"METRICS_LISTEN", "0"}},
       "METRICS_LISTEN must be PORT or HOST:PORT with a port from 1 to 65535 (got '0')"},
      {"a metrics address without a port", "metrics_listen = \"127.0.0.1:\"", {}, "metrics_listen"},
      {"a metrics port in words", "", {{"METRICS_LISTEN", "metrics"}}, "METRICS_LISTEN"},
      {"a support chat id of 0",
       "",
       {{"SUPPORT_CHAT_ID", "0"}},
       "SUPPORT_CHAT_ID must be a chat id"},
      {"a support chat named, not numbered",
       "",
       {{"SUPPORT_CHAT_ID", "@support"}},
       "SUPPORT_CHAT_ID"},
      {"a support chat id beyond 64 bits",
       "",
       {{"SUPPORT_CHAT_ID", "-99999999999999999999"}},
       "SUPPORT_CHAT_ID"},
      {"a support chat id as text in the file",
       "support_chat_id = \"-100123\"",
       {},
       "support_chat_id"},
      {"a support contact without @",
       "",
       {{"SUPPORT_CONTACT", "shop_support"}},
       "SUPPORT_CONTACT must be an @username or a link"},
      {"a support contact username too short",
       "support_contact = \"@shop\"",
       {},
       "support_contact"},
      {"a support contact with a space",
       "",
       {{"SUPPORT_CONTACT", "@shop support"}},
       "SUPPORT_CONTACT"},
      {"a support contact that is no link",
       "",
       {{"SUPPORT_CONTACT", "ftp://x"}},
       "SUPPORT_CONTACT"},
      {"an empty support text", "[texts]\nPAYSUPPORT_TEXT = \"\"", {}, "texts.PAYSUPPORT_TEXT"},
      {"stars bot link without a scheme",
       "stars_bot_url = \"t.me/PremiumBot\"",
       {},
       "stars_bot_url"},
      {"token of the wrong type", "bot_token = 12345", {}, "bot_token"},
      {"a text of the wrong type", "[texts]\nENTER_SUM = 5", {}, "texts.ENTER_SUM"},
      {"an empty button", "[buttons]\nPAY = \"\"", {}, "buttons.PAY"},
      {"the token pasted into another setting", "", {{"LOG_LEVEL", kToken}}, "LOG_LEVEL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool token_in_file : {true, false}) {
      std::string file = c.file;
      Variables variables = c.variables;
      // A case about the token's own type keeps its line; the token then comes from the
      // environment only.
      if (token_in_file && !file.starts_with("bot_token")) {
        file = token_line + file;
      } else {
        variables.emplace("BOT_TOKEN", kToken);
      }
      try {
        load(file, variables);
        ADD_FAILURE() << "no error";
      } catch (const SettingsError& error) {
        EXPECT_THAT(error.what(), HasSubstr(c.names));
        EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-token")));
      }
    }
  }
}

// The CA file is a path, taken as given from the file or the environment (which wins) once it
// proves readable and holds a certificate.
TEST(SettingsCaFile, ReadableCertificateFileIsTakenFromEitherPlace) {
  const host::testing::TempDirectory directory;
  const std::string in_file = (directory.path() / "file-ca.pem").string();
  const std::string in_environment = (directory.path() / "env-ca.pem").string();
  for (const auto& path : {in_file, in_environment}) {
    std::ofstream(path) << emulator::self_signed_certificate().certificate;
  }
  const std::string file_line = "bot_api_ca_file = \"" + in_file + "\"";
  EXPECT_EQ(load("").bot_api_ca_file, std::nullopt);
  EXPECT_EQ(load(file_line).bot_api_ca_file, in_file);
  EXPECT_EQ(load("", {{"BOT_API_CA_FILE", in_environment}}).bot_api_ca_file, in_environment);
  EXPECT_EQ(load(file_line, {{"BOT_API_CA_FILE", in_environment}}).bot_api_ca_file, in_environment);
}

// BOT_TOKEN_FILE (bot_token_file) is where systemd's LoadCredential= puts the token: one line,
// its line end dropped. Token and token file are one setting: the environment's replaces the
// file's, and both from one place is refused, naming both.
TEST(SettingsTokenFile, TheTokenIsReadFromItsFileAndReplacedAsOneSetting) {
  const host::testing::TempDirectory directory;
  const std::string token_file = (directory.path() / "bot_token").string();
  std::ofstream(token_file) << kToken << "\r\n";
  const std::string file_line = "bot_token_file = \"" + token_file + "\"";
  const struct {
    std::string_view name;
    std::string file;
    Variables variables;
    std::string expected_token;
  } cases[] = {
      {"from the file's key", file_line, {}, kToken},
      {"from the environment", "", {{"BOT_TOKEN_FILE", token_file}}, kToken},
      {"the environment's file over the file's token",
       "bot_token = \"111:file-token\"",
       {{"BOT_TOKEN_FILE", token_file}},
       kToken},
      {"the environment's token over the file's token file",
       file_line,
       {{"BOT_TOKEN", "222:env-token"}},
       "222:env-token"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(load(test.file, test.variables).bot_token, test.expected_token);
  }
}

TEST(SettingsTokenFile, AnUnusableFileIsNamedAndItsContentsNeverShown) {
  const host::testing::TempDirectory directory;
  const auto write = [&](std::string_view name, std::string_view contents) {
    const std::string path = (directory.path() / name).string();
    std::ofstream(path) << contents;
    return path;
  };
  const std::string good = write("good", kToken);
  const struct {
    std::string_view name;
    std::string file;
    Variables variables;
    std::vector<std::string> expected;
  } cases[] = {
      {"missing",
       "",
       {{"BOT_TOKEN_FILE", (directory.path() / "none").string()}},
       {"BOT_TOKEN_FILE", "cannot read"}},
      {"a directory",
       "",
       {{"BOT_TOKEN_FILE", directory.path().string()}},
       {"BOT_TOKEN_FILE", "cannot read"}},
      {"empty", "", {{"BOT_TOKEN_FILE", write("empty", "\n")}}, {"BOT_TOKEN_FILE", "is empty"}},
      {"two lines",
       "",
       {{"BOT_TOKEN_FILE", write("two", std::string(kToken) + "\nsecond\n")}},
       {"BOT_TOKEN_FILE", "one line"}},
      {"both in the environment",
       "",
       {{"BOT_TOKEN", kToken}, {"BOT_TOKEN_FILE", good}},
       {"BOT_TOKEN and BOT_TOKEN_FILE"}},
      {"both in the file",
       std::string("bot_token = \"") + kToken + "\"\nbot_token_file = \"" + good + "\"",
       {},
       {"bot_token (settings.toml, line 1) and bot_token_file (settings.toml, line 2)"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    try {
      load(test.file, test.variables);
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& error) {
      for (const auto& part : test.expected) EXPECT_THAT(error.what(), HasSubstr(part));
      EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-token")));
      EXPECT_THAT(error.what(), Not(HasSubstr("second")));
    }
  }
}

TEST(SettingsErrors, UnparsableFileNamesThePlaceAndHidesTheToken) {
  // The string of the token is never closed, so the parser's text may quote it.
  const std::string file = std::string("log_level = \"info\"\nbot_token = \"") + kToken + "\n";
  try {
    load(file);
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr("settings.toml"));
    EXPECT_THAT(error.what(), HasSubstr("line 2"));
    EXPECT_THAT(error.what(), Not(HasSubstr("SECRET-token")));
  }
}

TEST(SettingsErrors, MissingFileIsNamed) {
  try {
    load_settings(std::filesystem::path("/nonexistent/stars.toml"), environment_of({}));
    ADD_FAILURE() << "no error";
  } catch (const SettingsError& error) {
    EXPECT_THAT(error.what(), HasSubstr("/nonexistent/stars.toml"));
  }
}

// Telegram takes 1 to 256 of A-Z a-z 0-9 _ -; anything else would be refused only by setWebhook,
// after the bot had started. The value is a secret: no text shows it, not even a wrong one.
TEST(SettingsWebhookSecret, TelegramsRuleIsCheckedAndTheValueNeverShown) {
  const std::string longest(256, 'k');
  EXPECT_EQ(load("", {{"WEBHOOK_SECRET", longest}}).webhook_secret, longest);
  EXPECT_EQ(load(R"(webhook_secret = "Z")").webhook_secret, "Z");
  EXPECT_EQ(
      load(R"(webhook_secret = "from-file")", {{"WEBHOOK_SECRET", "from-env"}}).webhook_secret,
      "from-env");

  const struct {
    const char* what;
    std::string file;
    Variables variables;
    std::string secret;
    const char* names;
  } cases[] = {
      {"empty in the file",
       R"(webhook_secret = "")",
       {},
       "",
       "webhook_secret (settings.toml, line 1)"},
      {"one character too long",
       "",
       {{"WEBHOOK_SECRET", std::string(257, 'k')}},
       std::string(257, 'k'),
       "WEBHOOK_SECRET must be 1 to 256 characters"},
      {"a plus sign", "", {{"WEBHOOK_SECRET", "hidden+value"}}, "hidden+value", "WEBHOOK_SECRET"},
      {"a padding sign", R"(webhook_secret = "hiddenvalue=")", {}, "hiddenvalue", "webhook_secret"},
      {"a space", "", {{"WEBHOOK_SECRET", "hidden value"}}, "hidden", "WEBHOOK_SECRET"},
      {"a letter outside ASCII",
       R"(webhook_secret = "hiddenvalué")",
       {},
       "hiddenval",
       "webhook_secret"},
      {"the secret pasted into another setting",
       "",
       {{"WEBHOOK_SECRET", "hidden-value"}, {"LOG_LEVEL", "hidden-value"}},
       "hidden-value",
       "LOG_LEVEL"},
      // The string is never closed, so the parser's text may quote the line.
      {"an unparsable line",
       "webhook_secret = \"hidden-value\n",
       {},
       "hidden-value",
       "settings.toml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      load(c.file, c.variables);
      ADD_FAILURE() << "no error";
    } catch (const SettingsError& error) {
      EXPECT_THAT(error.what(), HasSubstr(c.names));
      if (!c.secret.empty()) {
        EXPECT_THAT(error.what(), Not(HasSubstr(c.secret)));
      }
    }
  }
}

TEST(RedactToken, EveryOccurrenceIsReplaced) {
  EXPECT_EQ(redact_token("a 1:x b 1:x", "1:x"), "a <redacted> b <redacted>");
  EXPECT_EQ(redact_token("nothing here", ""), "nothing here");
}

}  // namespace
}  // namespace app
