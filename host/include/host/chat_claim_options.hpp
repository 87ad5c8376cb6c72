#pragma once

// How long a replica's claim on a chat lasts (Database::chat_claims).

#include <chrono>

namespace host {

// How a claim on a chat lasts (Database::chat_claims): its holder renews it every
// `renew_every` while it lives; one not renewed for `lease` (its process died, or lost the
// database) is free for another process.
struct ChatClaimOptions {
  std::chrono::milliseconds lease{std::chrono::seconds(6)};
  std::chrono::milliseconds renew_every{std::chrono::seconds(1)};
};

}  // namespace host
