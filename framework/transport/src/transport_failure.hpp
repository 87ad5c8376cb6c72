#pragma once

#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "framework/errors.hpp"

namespace framework::transport::detail {

// The connection failed. `request_sent` tells whether Telegram may have received the request.
class TransportFailure : public Error {
public:
  TransportFailure(const std::string& what, bool request_sent)
      : Error(what), request_sent_(request_sent) {}
  [[nodiscard]] bool request_sent() const noexcept { return request_sent_; }

private:
  bool request_sent_;
};

// Throws Cancelled for an aborted operation (the calling task was cancelled), else the
// TransportFailure of `step` ("connecting", "sending the request") of the POST to `where`.
[[noreturn]] void fail(const boost::system::error_code& error, std::string_view step,
                       std::string_view where, bool request_sent);

}  // namespace framework::transport::detail
