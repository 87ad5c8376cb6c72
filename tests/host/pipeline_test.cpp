#include "host/pipeline.hpp"

#include <gtest/gtest.h>

#include "framework/handler_context.hpp"
#include "framework/testing/recording_bot.hpp"
#include "host/session.hpp"
#include "run_awaitable.hpp"

namespace {

using host::testing::run_awaitable;

TEST(SessionMiddlewareTest, HandsTheRestOfThePipelineTheSessionOfTheUpdate) {
  const auto database = host::Database::open(":memory:");
  const auto middleware = host::session_middleware(database);
  framework::testing::RecordingBot bot;
  const framework::types::Update update{.update_id = 9001};
  framework::HandlerContext context(update, bot, std::nullopt, std::nullopt);

  int next_calls = 0;
  std::optional<host::Session> seen_by_next;
  const std::function<boost::asio::awaitable<void>()> next = [&]() -> boost::asio::awaitable<void> {
    ++next_calls;
    if (const auto* session = context.find<host::Session>()) seen_by_next = *session;
    co_return;
  };
  run_awaitable(middleware(update, context, next));

  EXPECT_EQ(next_calls, 1);
  EXPECT_EQ(seen_by_next, (host::Session{.database = database.get(), .update_id = 9001}));
}

}  // namespace
