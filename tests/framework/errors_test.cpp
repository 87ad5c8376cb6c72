#include "framework/errors.hpp"

#include <chrono>
#include <exception>
#include <type_traits>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/run_awaitable.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

using boost::asio::awaitable;

static_assert(!std::is_base_of_v<std::exception, Cancelled>,
              "a cancellation must pass through handlers that catch std::exception");

template <class Exception>
awaitable<int> failing_with(Exception error) {
  throw error;
  co_return 0;
}

TEST(TranslateCancellationTest, OperationAbortedBecomesCancelled) {
  const boost::system::system_error aborted(boost::asio::error::operation_aborted);
  EXPECT_THROW(run_awaitable(translate_cancellation(failing_with(aborted))), Cancelled);
  auto await_aborted = [&]() -> awaitable<void> { co_await failing_with(aborted); };
  EXPECT_THROW(run_awaitable(translate_cancellation(await_aborted())), Cancelled);
}

TEST(TranslateCancellationTest, ACancelledTimerWaitBecomesCancelled) {
  auto wait_cancelled = []() -> awaitable<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::hours(1));
    boost::asio::post(executor, [&timer] { timer.cancel(); });
    co_await translate_cancellation(timer.async_wait(boost::asio::use_awaitable));
  };
  EXPECT_THROW(run_awaitable(wait_cancelled()), Cancelled);
}

TEST(TranslateCancellationTest, OtherErrorsPassUnchanged) {
  try {
    run_awaitable(translate_cancellation(
        failing_with(boost::system::system_error(boost::asio::error::connection_reset))));
    FAIL() << "no error";
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::connection_reset);
  }

  try {
    run_awaitable(translate_cancellation(failing_with(TelegramError(400, "Bad Request: x"))));
    FAIL() << "no error";
  } catch (const TelegramError& error) {
    EXPECT_EQ(error.error_code(), 400);
    EXPECT_STREQ(error.what(), "Bad Request: x");
  }

  EXPECT_THROW(run_awaitable(translate_cancellation(failing_with(Cancelled{}))), Cancelled);
}

TEST(TranslateCancellationTest, ResultPassesThrough) {
  auto answer = []() -> awaitable<int> { co_return 42; };
  EXPECT_EQ(run_awaitable(translate_cancellation(answer())), 42);
}

TEST(CancelledTest, IsNotCaughtAsAnOrdinaryError) {
  bool caught_as_ordinary = false;
  bool caught_as_cancelled = false;
  try {
    try {
      throw Cancelled{};
    } catch (const std::exception&) {
      caught_as_ordinary = true;
    }
  } catch (const Cancelled&) {
    caught_as_cancelled = true;
  }
  EXPECT_FALSE(caught_as_ordinary);
  EXPECT_TRUE(caught_as_cancelled);
}

}  // namespace
}  // namespace framework::tests
