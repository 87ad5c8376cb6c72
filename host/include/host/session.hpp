#pragma once

#include <cstdint>

namespace host {

class Database;

// The per-update value the host's pipeline hands to handlers under the name `session`: the
// database the update works in, and the update it belongs to.
struct Session {
  Database* database = nullptr;
  std::int64_t update_id = 0;

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace host
