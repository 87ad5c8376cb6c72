#pragma once

// The outcome of a piece of work run on one of the storage's own threads (the SQLite worker, the
// PostgreSQL pool), and its way back to the caller: the result or the error is posted to the
// caller's executor, which counts as having work until then, so that an event loop whose only
// work is a job waiting for the disk or the server does not run out meanwhile.

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace host::detail {

template <class Result, class Handler>
class JobOutcome {
public:
  explicit JobOutcome(Handler handler)
      : handler_(std::move(handler)),
        executor_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                      boost::asio::execution::outstanding_work.tracked)) {}

  // Runs `work(argument)` and keeps its result or its error; false when it failed.
  template <class Work, class Argument>
  bool run(Work& work, Argument& argument) noexcept {
    try {
      if constexpr (std::is_void_v<Result>) {
        work(argument);
      } else {
        result_ = work(argument);
      }
      return true;
    } catch (...) {
      error_ = std::current_exception();
      return false;
    }
  }

  // The work failed without running, or after: the first error is the one given back.
  void fail(std::exception_ptr error) noexcept {
    if (!error_) error_ = std::move(error);
  }

  // Hands the result or the error to the caller, on the caller's executor.
  void complete() {
    const auto executor = executor_;
    if constexpr (std::is_void_v<Result>) {
      boost::asio::post(executor, [handler = std::move(handler_), error = error_]() mutable {
        std::move(handler)(error);
      });
    } else {
      Value value = error_ ? Value{} : std::move(result_);
      boost::asio::post(executor, [handler = std::move(handler_), error = error_,
                                   value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
    }
  }

private:
  using Value = std::conditional_t<std::is_void_v<Result>, bool, Result>;
  using TrackedExecutor = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;

  Handler handler_;
  TrackedExecutor executor_;
  Value result_{};
  std::exception_ptr error_;
};

}  // namespace host::detail
