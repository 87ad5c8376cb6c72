#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace framework {

// An ordinary error: what an operation reports when it fails. Handlers catch this kind (or any
// std::exception) around the steps they guard.
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A failed conversion of text to a number. The host's operations may raise it too.
class ValueError : public Error {
public:
  using Error::Error;
};

// The bot's own storage could not be used: locked by someone else for too long, read-only, full,
// damaged or out of reach. The update being handled is not at fault and must not count as
// handled: it is tried again once the storage works.
class StorageUnavailable : public Error {
public:
  using Error::Error;
};

// The process no longer holds the claim of the chat it was working for (see ChatClaims): what it
// was about to do may already be done by the process that holds it now. Not the update's fault,
// and not to be tried again here.
class ClaimLost : public Error {
public:
  using Error::Error;
};

// Telegram refused a request. The text is Telegram's own description
// ("Bad Request: message to delete not found"); the code and the advised wait travel with it.
class TelegramError : public Error {
public:
  TelegramError(int error_code, const std::string& description,
                std::optional<int> retry_after = std::nullopt)
      : Error(description), error_code_(error_code), retry_after_(retry_after) {}

  [[nodiscard]] int error_code() const noexcept { return error_code_; }
  [[nodiscard]] std::optional<int> retry_after() const noexcept { return retry_after_; }

private:
  int error_code_;
  std::optional<int> retry_after_;
};

// The cancellation of a handler's task. Deliberately not a std::exception, so that a handler's
// `catch (const std::exception&)` around an ordinary failure never swallows it.
struct Cancelled {};

// Rethrows Asio's operation_aborted (the form a cancelled coroutine sees) as Cancelled and any
// other exception unchanged. Call it from a catch (...) block.
[[noreturn]] void rethrow_translating_cancellation();

// Awaits `operation`, turning Asio's cancellation into Cancelled.
template <class T>
boost::asio::awaitable<T> translate_cancellation(boost::asio::awaitable<T> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    rethrow_translating_cancellation();
  }
}

inline boost::asio::awaitable<void> translate_cancellation(boost::asio::awaitable<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    rethrow_translating_cancellation();
  }
}

}  // namespace framework
