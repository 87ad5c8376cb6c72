#pragma once

// What the Bot API client tells whoever watches it (the bot's metrics and health, say). Every
// call comes on the client's executor, inside the call it reports on, so an observer must be
// quick and must not throw: it sits on the path of every Bot API call.

#include <chrono>
#include <string_view>

namespace framework::transport {

class ClientObserver {
public:
  virtual ~ClientObserver() = default;

  // A call began; call_ended() follows however it ends (an answer, a failure, a cancellation).
  virtual void call_started(std::string_view method) = 0;
  virtual void call_ended(std::string_view method) = 0;
  // Telegram answered one attempt: `error_code` 0 for a result, else its code (429 included,
  // which the client may then repeat).
  virtual void answered(std::string_view method, int error_code) = 0;
  // One attempt got no Bot API answer: the connection failed, timed out, or the answer was not
  // Telegram's. `reason` is the error's text.
  virtual void failed(std::string_view method, std::string_view reason) = 0;
  // The client waits `wait` before repeating a call Telegram refused with 429.
  virtual void waits_after_429(std::string_view method, std::chrono::seconds wait) = 0;
  // A new connection to the Bot API is open (TCP, and TLS when https).
  virtual void connection_opened() = 0;
};

}  // namespace framework::transport
