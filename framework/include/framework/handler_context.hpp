#pragma once

#include <any>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "framework/errors.hpp"
#include "framework/fsm_context.hpp"
#include "framework/types.hpp"

namespace framework {

class Bot;

// What the dispatcher knows about the update being handled: the update, its bot, the
// conversation context of its chat and user (with the state read once before any filter runs),
// and the values that steps of the update pipeline supply to handlers (the host's session).
class HandlerContext {
public:
  HandlerContext(const types::Update& update, Bot& bot, std::optional<FSMContext> state,
                 std::optional<std::string> raw_state)
      : update_(&update), bot_(&bot), state_(std::move(state)), raw_state_(std::move(raw_state)) {}

  [[nodiscard]] const types::Update& update() const noexcept { return *update_; }
  [[nodiscard]] Bot& bot() const noexcept { return *bot_; }

  // The conversation context; throws Error for an update that has no chat or user.
  [[nodiscard]] FSMContext& state();
  // The state stored for the update's chat and user when handling began.
  [[nodiscard]] const std::optional<std::string>& raw_state() const noexcept { return raw_state_; }

  // Supplies a value to every handler parameter of type T.
  template <class T>
  void set(T value) {
    values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }

  template <class T>
  [[nodiscard]] T* find() {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // The value for a handler parameter of type T; throws Error when the pipeline supplied none.
  template <class T>
  [[nodiscard]] T& get() {
    if (T* value = find<T>()) return *value;
    throw_missing(typeid(T));
  }

private:
  [[noreturn]] static void throw_missing(const std::type_info& type);

  const types::Update* update_;
  Bot* bot_;
  std::optional<FSMContext> state_;
  std::optional<std::string> raw_state_;
  std::unordered_map<std::type_index, std::any> values_;
};

template <class Event>
bool State::operator()(const Event& /*event*/, const HandlerContext& context) const {
  return context.raw_state() == id_;
}

}  // namespace framework
