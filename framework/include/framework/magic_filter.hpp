#pragma once

// F, the filter builder on event fields:
//   F.data == "pay_stars"           the event's data equals the text exactly (absent data: no)
//   F.data.startswith("stars_")     the event's data begins with the text
//   F.successful_payment            the message carries a successful payment
//   F.text                          the message has text
//   F.text == "/start"              the message's text equals the text exactly (also startswith)

#include <string>
#include <string_view>

#include "framework/filter_expr.hpp"

namespace framework {

class HandlerContext;

namespace filters {

// The optional text fields a filter reads: a callback query's data, a message's text.
struct DataOf {
  template <class Event>
  static const auto& of(const Event& event) {
    return event.data;
  }
};
struct TextOf {
  template <class Event>
  static const auto& of(const Event& event) {
    return event.text;
  }
};

template <class Field>
struct FieldEquals : Expr<FieldEquals<Field>> {
  std::string value;
  explicit FieldEquals(std::string text) : value(std::move(text)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    const auto& field = Field::of(event);
    return field.has_value() && *field == value;
  }
};

template <class Field>
struct FieldStartsWith : Expr<FieldStartsWith<Field>> {
  std::string prefix;
  explicit FieldStartsWith(std::string text) : prefix(std::move(text)) {}
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    const auto& field = Field::of(event);
    return field.has_value() && std::string_view(*field).starts_with(prefix);
  }
};

// F.data and F.text: compared with a text, or begun by one. F.text alone is a filter too: the
// message has text.
template <class Field>
struct TextField {
  [[nodiscard]] FieldStartsWith<Field> startswith(std::string prefix) const {
    return FieldStartsWith<Field>(std::move(prefix));
  }
  friend FieldEquals<Field> operator==(TextField /*field*/, std::string value) {
    return FieldEquals<Field>(std::move(value));
  }
  friend FieldEquals<Field> operator==(TextField /*field*/, const char* value) {
    return FieldEquals<Field>(value);
  }
};

struct MessageTextField : TextField<TextOf>, Expr<MessageTextField> {
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.text.has_value();
  }
};

struct SuccessfulPaymentPresent : Expr<SuccessfulPaymentPresent> {
  template <class Event>
  bool operator()(const Event& event, const HandlerContext& /*context*/) const {
    return event.successful_payment.has_value();
  }
};

struct MagicF {
  TextField<DataOf> data;
  SuccessfulPaymentPresent successful_payment;
  MessageTextField text;
};

}  // namespace filters

inline constexpr filters::MagicF F{};

}  // namespace framework
