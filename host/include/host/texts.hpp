#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace host {

// One preset amount of the top-up menu. The callback data is a text or a whole number; as text
// it begins with "amount|" followed by the amount.
struct PaymentOption {
  std::string text;
  std::variant<std::string, std::int64_t> callback_data;

  friend bool operator==(const PaymentOption&, const PaymentOption&) = default;
};

// The texts the host shows (handlers.texts).
struct Texts {
  std::vector<PaymentOption> PAYMENT_OPTIONS = {
      {"100 ₽", "amount|100"},   {"300 ₽", "amount|300"},   {"500 ₽", "amount|500"},
      {"1000 ₽", "amount|1000"}, {"2000 ₽", "amount|2000"}, {"5000 ₽", "amount|5000"},
  };
  std::string AMOUNT_TEXT = "💰 Выберите сумму пополнения баланса:";
  std::string ENTER_SUM = "✍️ Введите сумму пополнения в рублях:";
  // Invoice title and description; {amount} is the amount in decimal digits.
  std::string DEFAULT_PAYMENT_MESSAGE = "Пополнение баланса на {amount} ₽";
  // /paysupport, above the user's last payments and how to reach the support; Telegram requires
  // a bot that sells for Stars to answer it. It promises no reply: where one comes from depends
  // on SUPPORT_CHAT_ID and SUPPORT_CONTACT.
  std::string PAYSUPPORT_TEXT =
      "🛟 Поддержка по платежам\n"
      "Если с оплатой что-то пошло не так, назовите платёж из списка ниже по его номеру (ref).";
  // /terms.
  std::string TERMS_TEXT =
      "📄 Условия\n"
      "Бот пополняет баланс вашего аккаунта. Оплата проходит в Telegram Stars, зачисленная сумма "
      "видна на главном экране (/start). Вопросы по платежам — /paysupport.";
};

// The button labels (handlers.buttons).
struct Buttons {
  std::string BACK = "⬅️ Назад";
  std::string CUSTOM_AMOUNT = "✏️ Ввести свою сумму";
  std::string STARS_BOT = "⭐ Купить звёзды";
  std::string PAY = "⭐ Оплатить";
};

}  // namespace host
