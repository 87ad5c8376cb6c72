#pragma once

// Runs an awaitable to completion on a private io_context, on the calling thread, and gives its
// result or rethrows its exception (framework::Cancelled included). No work guard: an operation
// that does not keep its caller's executor busy while it waits elsewhere would end the run early
// and fail the test, which is what we want to know.

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace host::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> operation) {
  boost::asio::io_context context;
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::logic_error("the io_context ran out of work before the operation ended");
  return std::move(*result);
}

inline void run_awaitable(boost::asio::awaitable<void> operation) {
  boost::asio::io_context context;
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error) {
    failure = error;
    finished = true;
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  if (!finished) throw std::logic_error("the io_context ran out of work before the operation ended");
}

}  // namespace host::testing
