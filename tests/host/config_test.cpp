#include "host/config.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

struct RefusedRate {
  std::string name;
  std::function<host::Rate()> make;
  std::string message;
};

TEST(RateTest, RefusesZeroAndNonFiniteValuesNamingTheSetting) {
  const RefusedRate cases[] = {
      {"whole zero", [] { return host::Rate::whole(0); }, "RUB_TO_XTR must not be zero"},
      {"fractional zero", [] { return host::Rate::fractional(0.0); },
       "RUB_TO_XTR must not be zero"},
      {"negative zero", [] { return host::Rate::fractional(-0.0); }, "RUB_TO_XTR must not be zero"},
      {"NaN", [] { return host::Rate::fractional(std::nan("")); },
       "RUB_TO_XTR must be a finite number"},
      {"infinity", [] { return host::Rate::fractional(std::numeric_limits<double>::infinity()); },
       "RUB_TO_XTR must be a finite number"},
  };
  for (const auto& refused : cases) {
    SCOPED_TRACE(refused.name);
    try {
      (void)refused.make();
      ADD_FAILURE() << "accepted";
    } catch (const host::ConfigError& error) {
      EXPECT_EQ(error.what(), refused.message);
    }
  }
}

TEST(RateTest, KeepsTheKindAndValueOfAnAcceptedRate) {
  const auto whole = host::Rate::whole(3);
  ASSERT_TRUE(whole.is_whole());
  EXPECT_EQ(whole.whole_value(), 3);

  const auto fractional = host::Rate::fractional(1.5);
  ASSERT_FALSE(fractional.is_whole());
  EXPECT_EQ(fractional.fractional_value(), 1.5);

  // 2.0 given as a fractional number stays fractional: texts and prices differ by kind.
  EXPECT_NE(host::Rate::fractional(2.0), host::Rate::whole(2));
  EXPECT_EQ(host::Config{}.RUB_TO_XTR, host::Rate::whole(2));
}

}  // namespace
