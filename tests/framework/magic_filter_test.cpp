#include "framework/magic_filter.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/handler_context.hpp"
#include "framework/state.hpp"
#include "framework/testing/recording_bot.hpp"
#include "updates.hpp"

namespace framework::tests {
namespace {

struct Flow : StatesGroup<"Flow"> {
  FRAMEWORK_STATE(waiting);
};

// Filters read the event and the context; the context carries the stored state of the chat.
class FilterTest : public ::testing::Test {
protected:
  [[nodiscard]] HandlerContext context(std::optional<std::string> raw_state = std::nullopt) {
    return HandlerContext(update_, bot_, std::nullopt, std::move(raw_state));
  }

  types::Update update_;
  testing::RecordingBot bot_;
};

struct DataCase {
  std::optional<std::string> data;
  bool passes;
};

TEST_F(FilterTest, DataEqualsIsExactAndCaseSensitive) {
  const DataCase cases[] = {
      {"pay_stars", true},   {"pay_stars ", false}, {" pay_stars", false},
      {"Pay_stars", false},  {"PAY_STARS", false},  {"pay_star", false},
      {"pay_starss", false}, {"", false},           {std::nullopt, false},
  };
  const auto filter = F.data == "pay_stars";
  const auto from_string = F.data == std::string("pay_stars");
  for (const auto& [data, passes] : cases) {
    SCOPED_TRACE(data.value_or("<absent>"));
    const auto query = callback_query(data);
    EXPECT_EQ(filter(query, context()), passes);
    EXPECT_EQ(from_string(query, context()), passes);
  }
}

TEST_F(FilterTest, EmptyTextMatchesOnlyEmptyData) {
  const auto filter = F.data == "";
  EXPECT_TRUE(filter(callback_query(""), context()));
  EXPECT_FALSE(filter(callback_query(std::nullopt), context()));
  EXPECT_FALSE(filter(callback_query("x"), context()));
}

TEST_F(FilterTest, DataStartsWithNeedsTheWholePrefix) {
  const DataCase cases[] = {
      {"stars_amount|", true},      {"stars_amount|500", true},   {"stars_amount|a|b", true},
      {"stars_amount", false},      {"stars_amount 500", false},  {"Stars_amount|500", false},
      {" stars_amount|500", false}, {"xstars_amount|500", false}, {"", false},
      {std::nullopt, false},
  };
  const auto filter = F.data.startswith("stars_amount|");
  for (const auto& [data, passes] : cases) {
    SCOPED_TRACE(data.value_or("<absent>"));
    EXPECT_EQ(filter(callback_query(data), context()), passes);
  }
}

TEST_F(FilterTest, SuccessfulPaymentAndTextPresence) {
  auto paid = message(10, 1);
  paid.successful_payment = successful_payment();
  const auto plain = message(10, 1, "hello");

  EXPECT_TRUE(F.successful_payment(paid, context()));
  EXPECT_FALSE(F.successful_payment(plain, context()));
  EXPECT_TRUE(F.text(plain, context()));
  EXPECT_FALSE(F.text(paid, context()));
}

// A message's text is matched as a callback query's data is: exactly, or by its beginning.
TEST_F(FilterTest, TextComparesLikeData) {
  struct Case {
    std::optional<std::string> text;
    bool equals, starts;
  };
  const Case cases[] = {
      {"/start", true, true},    {"/start now", false, true}, {"/Start", false, false},
      {" /start", false, false}, {"/star", false, false},     {std::nullopt, false, false},
  };
  const auto equals = F.text == "/start";
  const auto starts = F.text.startswith("/start");
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.text.value_or("<absent>"));
    auto event = message(10, 1);
    event.text = expected.text;
    EXPECT_EQ(equals(event, context()), expected.equals);
    EXPECT_EQ(starts(event, context()), expected.starts);
    EXPECT_EQ(F.text(event, context()), expected.text.has_value());
  }
}

TEST_F(FilterTest, CombinatorsFollowLogic) {
  const auto either = (F.data == "a") | (F.data == "b");
  const auto prefix_but_not = F.data.startswith("a") & ~(F.data == "ab");
  const auto neither = ~((F.data == "a") | (F.data == "b"));

  struct Case {
    std::optional<std::string> data;
    bool either, prefix_but_not, neither;
  };
  const Case cases[] = {
      {"a", true, true, false},  {"b", true, false, false}, {"ab", false, false, true},
      {"ac", false, true, true}, {"c", false, false, true}, {std::nullopt, false, false, true},
  };
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected.data.value_or("<absent>"));
    const auto query = callback_query(expected.data);
    EXPECT_EQ(either(query, context()), expected.either);
    EXPECT_EQ(prefix_but_not(query, context()), expected.prefix_but_not);
    EXPECT_EQ(neither(query, context()), expected.neither);
  }
}

TEST_F(FilterTest, StateAndNotSuccessfulPayment) {
  const auto filter = Flow::waiting & ~F.successful_payment;
  auto paid = message(10, 1);
  paid.successful_payment = successful_payment();
  const auto typed = message(10, 1, "500");

  EXPECT_TRUE(filter(typed, context("Flow:waiting")));
  EXPECT_FALSE(filter(paid, context("Flow:waiting")));
  EXPECT_FALSE(filter(typed, context("Flow:other")));
  EXPECT_FALSE(filter(typed, context()));
  EXPECT_FALSE(filter(paid, context()));
}

}  // namespace
}  // namespace framework::tests
