#include "framework/errors.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace framework {

void rethrow_translating_cancellation() {
  try {
    throw;
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw Cancelled{};
    throw;
  }
}

}  // namespace framework
