#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/handler.hpp"
#include "framework/handler_context.hpp"
#include "framework/types.hpp"

namespace framework {

template <class Event>
using FilterFunction = std::function<bool(const Event&, const HandlerContext&)>;

// The handlers of one kind of event, in registration order.
template <class Event>
class Observer {
public:
  struct Registration {
    HandlerCallback<Event> callback;
    std::optional<FilterFunction<Event>> filter;  // none: every event passes
    // The types of the values the handler takes from the pipeline (HandlerContext::set).
    std::vector<std::type_index> needs;

    [[nodiscard]] bool passes(const Event& event, const HandlerContext& context) const {
      return !filter || (*filter)(event, context);
    }
  };

  // Registers `handler` for every event of this kind. The handler object itself is copied into
  // the router; the original stays callable as it was.
  template <class Handler>
  void register_(Handler handler) {
    std::vector<std::type_index> needs = values_needed_by<Handler>();
    registrations_.push_back(
        {make_handler_callback<Event>(std::move(handler)), std::nullopt, std::move(needs)});
  }

  // Registers `handler` for the events that pass `filter`.
  template <class Handler, class Filter>
  void register_(Handler handler, Filter filter) {
    std::vector<std::type_index> needs = values_needed_by<Handler>();
    registrations_.push_back({make_handler_callback<Event>(std::move(handler)),
                              FilterFunction<Event>(std::move(filter)), std::move(needs)});
  }

  // Adds a filter that every event of this kind must pass before any handler of this router, or
  // of its child routers, is tried: a rule that holds for the whole router, such as the kind of
  // chat it serves.
  template <class Filter>
  void filter(Filter router_filter) {
    router_filters_.push_back(FilterFunction<Event>(std::move(router_filter)));
  }

  [[nodiscard]] bool passes_router_filters(const Event& event,
                                           const HandlerContext& context) const {
    for (const auto& router_filter : router_filters_) {
      if (!router_filter(event, context)) return false;
    }
    return true;
  }

  // The first registration whose filter passes, or null.
  [[nodiscard]] const Registration* select(const Event& event,
                                           const HandlerContext& context) const {
    for (const auto& registration : registrations_) {
      if (registration.passes(event, context)) return &registration;
    }
    return nullptr;
  }

  [[nodiscard]] const std::vector<Registration>& registrations() const noexcept {
    return registrations_;
  }

private:
  std::vector<Registration> registrations_;
  std::vector<FilterFunction<Event>> router_filters_;
};

// Handlers grouped by event kind, with child routers that are tried after the router's own
// handlers, in the order they were included.
class Router {
public:
  Router() = default;
  explicit Router(std::string name) : name_(std::move(name)) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  Observer<types::Message> message;
  Observer<types::CallbackQuery> callback_query;
  Observer<types::PreCheckoutQuery> pre_checkout_query;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  Router& include_router(std::shared_ptr<Router> child);
  [[nodiscard]] const std::vector<std::shared_ptr<Router>>& sub_routers() const noexcept {
    return children_;
  }

  // Runs the first handler of this router or of its children whose filter passes the update's
  // event; returns false when none did.
  boost::asio::awaitable<bool> propagate(const types::Update& update,
                                         HandlerContext& context) const;

  // Whether propagate would run a handler for this event: the same filters in the same order,
  // no handler run. For a router in front of this one that answers in its place.
  template <class Event>
  [[nodiscard]] bool takes(const Event& event, const HandlerContext& context) const;

private:
  template <class Event>
  [[nodiscard]] const Observer<Event>& observer_of() const;

  template <class Event>
  boost::asio::awaitable<bool> propagate_event(Observer<Event> Router::*observer,
                                               const Event& event, HandlerContext& context) const;

  std::string name_;
  std::vector<std::shared_ptr<Router>> children_;
};

}  // namespace framework
