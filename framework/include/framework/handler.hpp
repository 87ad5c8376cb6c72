#pragma once

// Turns a handler of any signature `awaitable<void>(const Event&, Params...)` into the uniform
// form the router stores. Parameters after the event are filled from the update's context by
// their type: FSMContext& is the conversation context (`state`); any other type T is the value a
// pipeline step supplied with HandlerContext::set<T> (the host's session).

#include <functional>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/fsm_context.hpp"
#include "framework/handler_context.hpp"

namespace framework {

template <class Event>
using HandlerCallback = std::function<boost::asio::awaitable<void>(const Event&, HandlerContext&)>;

namespace detail {

template <class T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};

template <class R, class... Args>
struct CallableTraits<R (*)(Args...)> {
  using Result = R;
  using Params = std::tuple<Args...>;
};
template <class R, class C, class... Args>
struct CallableTraits<R (C::*)(Args...)> : CallableTraits<R (*)(Args...)> {};
template <class R, class C, class... Args>
struct CallableTraits<R (C::*)(Args...) const> : CallableTraits<R (*)(Args...)> {};

template <class Param>
decltype(auto) resolve(HandlerContext& context) {
  using Value = std::remove_cvref_t<Param>;
  if constexpr (std::is_same_v<Value, FSMContext>) {
    return (context.state());
  } else {
    return (context.get<Value>());
  }
}

// The types of the values a handler takes from the pipeline: every parameter after the event
// but the conversation context, which the dispatcher itself provides.
template <class Param>
void add_supplied_value(std::vector<std::type_index>& values) {
  using Value = std::remove_cvref_t<Param>;
  if constexpr (!std::is_same_v<Value, FSMContext>) values.emplace_back(typeid(Value));
}

template <class First, class... Rest>
std::vector<std::type_index> supplied_values(std::tuple<First, Rest...>* /*signature*/) {
  std::vector<std::type_index> values;
  (add_supplied_value<Rest>(values), ...);
  return values;
}

template <class Event, class Handler, class First, class... Rest>
HandlerCallback<Event> adapt(Handler handler, std::tuple<First, Rest...>* /*signature*/) {
  static_assert(std::is_same_v<std::remove_cvref_t<First>, Event>,
                "a handler's first parameter is the event it is registered for");
  return [handler = std::move(handler)](const Event& event, HandlerContext& context) {
    return std::invoke(handler, event, resolve<Rest>(context)...);
  };
}

}  // namespace detail

// A member function bound to its object, with the member's signature kept for adapt().
template <class Object, class Result, class... Args>
struct BoundHandler {
  Object* object;
  Result (Object::*method)(Args...);
  Result operator()(Args... args) const { return (object->*method)(std::forward<Args>(args)...); }
};

template <class Object, class Result, class... Args>
BoundHandler<Object, Result, Args...> bind_handler(Object* object,
                                                   Result (Object::*method)(Args...)) {
  return {object, method};
}

// What make_handler_callback's handler will ask the context for, besides its conversation.
template <class Handler>
std::vector<std::type_index> values_needed_by() {
  using Params = typename detail::CallableTraits<std::remove_cvref_t<Handler>>::Params;
  return detail::supplied_values(static_cast<Params*>(nullptr));
}

template <class Event, class Handler>
HandlerCallback<Event> make_handler_callback(Handler handler) {
  using Params = typename detail::CallableTraits<std::remove_cvref_t<Handler>>::Params;
  return detail::adapt<Event>(std::move(handler), static_cast<Params*>(nullptr));
}

}  // namespace framework
