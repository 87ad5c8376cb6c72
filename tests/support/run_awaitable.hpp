#pragma once

// Runs an awaitable to completion on its own io_context and returns its result, rethrowing
// whatever escaped it (framework::Cancelled included, which is not a std::exception).

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace stars::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  std::future<T> result = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return result.get();
}

}  // namespace stars::testing
