#include "transport_failure.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace framework::transport::detail {

[[noreturn]] void fail(const boost::system::error_code& error, std::string_view step,
                       std::string_view where, bool request_sent) {
  if (error == boost::asio::error::operation_aborted) throw Cancelled{};
  throw TransportFailure(fmt::format("POST {} failed while {}: {}", where, step, error.message()),
                         request_sent);
}

}  // namespace framework::transport::detail
