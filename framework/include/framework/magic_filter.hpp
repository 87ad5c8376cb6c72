#pragma once

// F, the filter builder on event fields:
//   F.data == "pay_stars"           the event's data equals the text exactly (absent data: no)
//   F.data.startswith("stars_")     the event's data begins with the text
//   F.successful_payment            the message carries a successful payment
//   F.text                          the message has text

#include <string>
#include <string_view>

#include "framework/filter_expr.hpp"

namespace framework {

class HandlerContext;

namespace filters {

struct DataEquals : Expr<DataEquals> {
  std::string value;
  explicit DataEquals(std::string text) : value(std::move(text)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.data.has_value() && *event.data == value;
  }
};

struct DataStartsWith : Expr<DataStartsWith> {
  std::string prefix;
  explicit DataStartsWith(std::string text) : prefix(std::move(text)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.data.has_value() && std::string_view(*event.data).starts_with(prefix);
  }
};

struct DataField {
  [[nodiscard]] DataStartsWith startswith(std::string prefix) const {
    return DataStartsWith(std::move(prefix));
  }
  friend DataEquals operator==(DataField /*field*/, std::string value) {
    return DataEquals(std::move(value));
  }
  friend DataEquals operator==(DataField /*field*/, const char* value) {
    return DataEquals(value);
  }
};

struct SuccessfulPaymentPresent : Expr<SuccessfulPaymentPresent> {
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.successful_payment.has_value();
  }
};

struct TextPresent : Expr<TextPresent> {
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.text.has_value();
  }
};

struct MagicF {
  DataField data;
  SuccessfulPaymentPresent successful_payment;
  TextPresent text;
};

}  // namespace filters

inline constexpr filters::MagicF F{};

}  // namespace framework
