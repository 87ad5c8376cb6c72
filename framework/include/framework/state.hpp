#pragma once

// Conversation states. A state is named after its group and its own name and is stored as
// "Group:name". Declare a group like this:
//
//   struct ReplenishBalanceState : framework::StatesGroup<"ReplenishBalanceState"> {
//     FRAMEWORK_STATE(choosing_amount_stars);
//   };
//
// which gives ReplenishBalanceState::choosing_amount_stars with the stored identifier
// "ReplenishBalanceState:choosing_amount_stars".

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "framework/filter_expr.hpp"

namespace framework {

namespace detail {
template <std::size_t N>
struct FixedString {
  char chars[N]{};
  constexpr FixedString(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT
  [[nodiscard]] constexpr std::string_view view() const { return {chars, N - 1}; }
};
}  // namespace detail

class HandlerContext;

class State : public filters::Expr<State> {
public:
  State(std::string_view group, std::string_view name)
      : group_(group), name_(name), id_(std::string(group) + ":" + std::string(name)) {}

  [[nodiscard]] const std::string& group() const noexcept { return group_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  // The identifier the storage keeps: "Group:name".
  [[nodiscard]] const std::string& state() const noexcept { return id_; }

  // As a filter: passes when the stored state of the event's chat and user is this state.
  template <class Event>
  bool operator()(const Event& /*event*/, const HandlerContext& context) const;

  friend bool operator==(const State& a, const State& b) { return a.id_ == b.id_; }

private:
  std::string group_;
  std::string name_;
  std::string id_;
};

template <detail::FixedString Name>
struct StatesGroup {
  static constexpr std::string_view group_name = Name.view();

protected:
  static State make_state(std::string_view state_name) { return State(group_name, state_name); }
};

}  // namespace framework

// Declares a state of the enclosing StatesGroup, named after the member.
#define FRAMEWORK_STATE(member) static inline const ::framework::State member = make_state(#member)
