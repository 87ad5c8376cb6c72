#include "framework/router.hpp"

#include <algorithm>
#include <type_traits>

namespace framework {

Router& Router::include_router(std::shared_ptr<Router> child) {
  children_.push_back(std::move(child));
  return *this;
}

template <class Event>
const Observer<Event>& Router::observer_of() const {
  if constexpr (std::is_same_v<Event, types::Message>) {
    return message;
  } else if constexpr (std::is_same_v<Event, types::CallbackQuery>) {
    return callback_query;
  } else {
    static_assert(std::is_same_v<Event, types::PreCheckoutQuery>);
    return pre_checkout_query;
  }
}

template <class Event>
bool Router::takes(const Event& event, const HandlerContext& context) const {
  const Observer<Event>& observer = observer_of<Event>();
  if (!observer.passes_router_filters(event, context)) return false;
  if (observer.select(event, context) != nullptr) return true;
  return std::any_of(children_.begin(), children_.end(),
                     [&](const auto& child) { return child->takes(event, context); });
}

template bool Router::takes(const types::Message&, const HandlerContext&) const;
template bool Router::takes(const types::CallbackQuery&, const HandlerContext&) const;
template bool Router::takes(const types::PreCheckoutQuery&, const HandlerContext&) const;

template <class Event>
boost::asio::awaitable<bool> Router::propagate_event(Observer<Event> Router::*observer,
                                                     const Event& event,
                                                     HandlerContext& context) const {
  // A router whose own rule the event fails is passed over with all its children.
  if (!(this->*observer).passes_router_filters(event, context)) co_return false;
  if (const auto* registration = (this->*observer).select(event, context)) {
    co_await registration->callback(event, context);
    co_return true;
  }
  for (const auto& child : children_) {
    if (co_await child->propagate_event(observer, event, context)) co_return true;
  }
  co_return false;
}

boost::asio::awaitable<bool> Router::propagate(const types::Update& update,
                                               HandlerContext& context) const {
  if (update.message)
    co_return co_await propagate_event(&Router::message, *update.message, context);
  if (update.callback_query) {
    co_return co_await propagate_event(&Router::callback_query, *update.callback_query, context);
  }
  if (update.pre_checkout_query) {
    co_return co_await propagate_event(&Router::pre_checkout_query, *update.pre_checkout_query,
                                       context);
  }
  co_return false;
}

}  // namespace framework
