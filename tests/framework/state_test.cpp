#include "framework/state.hpp"

#include <gtest/gtest.h>

#include "framework/fsm_context.hpp"
#include "framework/memory_storage.hpp"
#include "support/run_awaitable.hpp"

namespace framework::tests {

using stars::testing::run_awaitable;
namespace {

struct ReplenishBalanceState : StatesGroup<"ReplenishBalanceState"> {
  FRAMEWORK_STATE(choosing_amount_stars);
  FRAMEWORK_STATE(entering_custom_amount);
};

struct OtherGroup : StatesGroup<"OtherGroup"> {
  FRAMEWORK_STATE(choosing_amount_stars);
};

TEST(StateTest, IdentifierIsGroupColonName) {
  const State& state = ReplenishBalanceState::choosing_amount_stars;
  EXPECT_EQ(state.group(), "ReplenishBalanceState");
  EXPECT_EQ(state.name(), "choosing_amount_stars");
  EXPECT_EQ(state.state(), "ReplenishBalanceState:choosing_amount_stars");
  EXPECT_EQ(ReplenishBalanceState::entering_custom_amount.state(),
            "ReplenishBalanceState:entering_custom_amount");
}

TEST(StateTest, EqualityFollowsGroupAndName) {
  EXPECT_EQ(ReplenishBalanceState::choosing_amount_stars,
            State("ReplenishBalanceState", "choosing_amount_stars"));
  EXPECT_FALSE(ReplenishBalanceState::choosing_amount_stars ==
               ReplenishBalanceState::entering_custom_amount);
  EXPECT_FALSE(ReplenishBalanceState::choosing_amount_stars == OtherGroup::choosing_amount_stars);
}

TEST(StateTest, FsmContextStoresTheIdentifier) {
  MemoryStorage storage;
  FSMContext context(storage, StorageKey{.bot_id = 1, .chat_id = 2, .user_id = 3});
  run_awaitable(context.set_state(ReplenishBalanceState::entering_custom_amount));
  EXPECT_EQ(run_awaitable(storage.get_state(context.key())),
            "ReplenishBalanceState:entering_custom_amount");
}

}  // namespace
}  // namespace framework::tests
