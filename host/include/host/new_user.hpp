#pragma once

// A user as the module stores them (Database::add_user).

#include <cstdint>
#include <optional>
#include <string>

#include "host/session.hpp"

namespace host {

struct AddUserParams {
  std::int64_t tg_id = 0;
  std::optional<std::string> username;
  std::string first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> language_code;
  bool is_bot = false;
  Session session;
};

}  // namespace host
