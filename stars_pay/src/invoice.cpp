// The invoice every top-up sends: priced in Stars, carrying the chosen amount in its payload.

#include <fmt/format.h>

#include "stars_pay/amounts.hpp"
#include "stars_pay/module.hpp"

namespace stars_pay {

framework::types::AnswerInvoiceParams StarsPay::build_invoice(std::int64_t amount,
                                                              const std::string& pay_label) const {
  framework::InlineKeyboardBuilder builder;
  builder.row({.text = pay_label, .pay = true});
  builder.row({.text = names_.BACK, .callback_data = "back_to_pay_stars_after_invoice"});

  std::string title = expand_payment_message(names_.DEFAULT_PAYMENT_MESSAGE, amount);
  // Telegram would refuse it as INVOICE_TITLE_INVALID, which does not tell the operator that a
  // shorter template is the cure; the settings check covers the presets, not a typed amount.
  if (const std::size_t length = telegram_length(title); length > kMaxInvoiceTitle) {
    throw framework::Error(fmt::format(
        "the invoice title '{}' is {} characters long, Telegram allows at most {}: shorten "
        "DEFAULT_PAYMENT_MESSAGE",
        title, length, kMaxInvoiceTitle));
  }
  std::string description = expand_payment_message(names_.DEFAULT_PAYMENT_MESSAGE, amount);
  const std::int64_t price = stars_price(amount, names_.RUB_TO_XTR);
  return {.title = std::move(title),
          .description = std::move(description),
          .prices = {{.label = "XTR", .amount = price}},
          .provider_token = "",
          .payload = invoice_payload(amount),
          .currency = "XTR",
          .reply_markup = builder.as_markup()};
}

}  // namespace stars_pay
