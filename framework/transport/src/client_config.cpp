#include <cstdlib>
#include <string>

#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"

namespace framework::transport {
namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

ClientConfig ClientConfig::from_environment() {
  const char* token = variable("BOT_TOKEN");
  if (token == nullptr) throw Error("set BOT_TOKEN to the bot's token");
  ClientConfig config{.token = token};
  if (const char* url = variable("BOT_API_URL")) config.base_url = url;
  return config;
}

}  // namespace framework::transport
