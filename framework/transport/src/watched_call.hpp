#pragma once

#include <string_view>

#include "framework/transport/client_observer.hpp"

namespace framework::transport::detail {

// Tells the observer a call began and, however it ends, that it ended.
class WatchedCall {
public:
  WatchedCall(ClientObserver* observer, std::string_view method)
      : observer_(observer), method_(method) {
    if (observer_ != nullptr) observer_->call_started(method_);
  }
  ~WatchedCall() {
    if (observer_ != nullptr) observer_->call_ended(method_);
  }
  WatchedCall(const WatchedCall&) = delete;
  WatchedCall& operator=(const WatchedCall&) = delete;

private:
  ClientObserver* observer_;
  std::string_view method_;
};

}  // namespace framework::transport::detail
