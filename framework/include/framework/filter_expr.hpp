#pragma once

// Filter expressions. A filter is any object callable as filter(event, context) -> bool; the ones
// here can be combined with &, | and ~ into a single filter.

#include <type_traits>
#include <utility>

namespace framework {

class HandlerContext;

namespace filters {

template <class Derived>
struct Expr {};

template <class T>
concept Expression = std::is_base_of_v<Expr<std::remove_cvref_t<T>>, std::remove_cvref_t<T>>;

template <class A, class B>
struct And : Expr<And<A, B>> {
  A a;
  B b;
  And(A first, B second) : a(std::move(first)), b(std::move(second)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& context) const {
    return a(event, context) && b(event, context);
  }
};

template <class A, class B>
struct Or : Expr<Or<A, B>> {
  A a;
  B b;
  Or(A first, B second) : a(std::move(first)), b(std::move(second)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& context) const {
    return a(event, context) || b(event, context);
  }
};

template <class A>
struct Not : Expr<Not<A>> {
  A a;
  explicit Not(A inner) : a(std::move(inner)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& context) const {
    return !a(event, context);
  }
};

template <Expression A, Expression B>
auto operator&(A&& a, B&& b) {
  return And<std::remove_cvref_t<A>, std::remove_cvref_t<B>>(std::forward<A>(a),
                                                             std::forward<B>(b));
}

template <Expression A, Expression B>
auto operator|(A&& a, B&& b) {
  return Or<std::remove_cvref_t<A>, std::remove_cvref_t<B>>(std::forward<A>(a), std::forward<B>(b));
}

template <Expression A>
auto operator~(A&& a) {
  return Not<std::remove_cvref_t<A>>(std::forward<A>(a));
}

}  // namespace filters
}  // namespace framework
