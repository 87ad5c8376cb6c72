#include "framework/router.hpp"

namespace framework {

Router& Router::include_router(std::shared_ptr<Router> child) {
  children_.push_back(std::move(child));
  return *this;
}

template <class Event>
boost::asio::awaitable<bool> Router::propagate_event(Observer<Event> Router::*observer,
                                                     const Event& event,
                                                     HandlerContext& context) const {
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
  if (update.message) co_return co_await propagate_event(&Router::message, *update.message, context);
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
