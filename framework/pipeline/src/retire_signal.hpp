#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

namespace framework::pipeline::detail {

// Asio may still touch an operation's cancellation slot while that operation's completion
// handler runs, so a signal is destroyed from a handler of its own, queued behind the current one.
inline void retire(const boost::asio::any_io_executor& executor,
                   std::unique_ptr<boost::asio::cancellation_signal> signal) {
  boost::asio::post(executor, [retired = std::move(signal)] {});
}

}  // namespace framework::pipeline::detail
