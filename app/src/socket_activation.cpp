#include "socket_activation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace app {

namespace {

constexpr int kFirstHandedDescriptor = 3;  // SD_LISTEN_FDS_START

std::optional<long> number_in(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  long value = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc{} || end != view.data() + view.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int> activated_socket() {
  // LISTEN_PID guards against variables inherited from a parent that was activated itself.
  if (number_in("LISTEN_PID") != static_cast<long>(::getpid())) return std::nullopt;
  const auto count = number_in("LISTEN_FDS");
  if (!count || *count < 1) return std::nullopt;
  // Not passed on to the programs the bot may start.
  ::fcntl(kFirstHandedDescriptor, F_SETFD, FD_CLOEXEC);
  return kFirstHandedDescriptor;
}

}  // namespace app
