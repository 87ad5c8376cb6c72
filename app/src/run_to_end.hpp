#pragma once

// Runs one awaitable to its end on a private event loop: the operator commands have nothing
// else to do meanwhile.

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace app {

// On `context`, for an operation that needs its executor (a Bot API client made on it).
template <class T>
T run_to_end(boost::asio::io_context& context, boost::asio::awaitable<T> operation) {
  std::exception_ptr failure;
  std::optional<T> result;
  boost::asio::co_spawn(context, std::move(operation), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error) result.emplace(std::move(value));
  });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run_to_end(boost::asio::io_context& context, boost::asio::awaitable<void> operation) {
  std::exception_ptr failure;
  boost::asio::co_spawn(context, std::move(operation),
                        [&](std::exception_ptr error) { failure = error; });
  context.run();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_to_end(boost::asio::awaitable<T> operation) {
  boost::asio::io_context context;
  return run_to_end(context, std::move(operation));
}

inline void run_to_end(boost::asio::awaitable<void> operation) {
  boost::asio::io_context context;
  run_to_end(context, std::move(operation));
}

}  // namespace app
