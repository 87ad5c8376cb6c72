#pragma once

// The charge id, the Stars paid and the chat paid in, of the payment message being handled for
// each paying user.
//
// Telegram delivers an update again when the bot stopped before confirming it, so one payment
// message can arrive twice. The module records and credits a payment with
// add_payment(user, amount, "stars") and update_balance(user, amount), which name no charge; the
// host's pipeline step for payments (payment_once_middleware) holds the message's charge id here
// while the message's handlers run, and the host's adapters of those two operations read it and
// pass it to the database, which records the payment under it once and credits it once, with
// the Stars the message says were paid. The notifier reads it too, to mark the payment's notice
// sent.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace host {

class ChargesInHand {
public:
  // The charge id named for the user's chat while it lives.
  class Hold {
  public:
    Hold(ChargesInHand& charges, std::int64_t tg_id, std::string charge_id,
         std::optional<std::int64_t> stars_paid, std::optional<std::int64_t> paid_in_chat);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    ChargesInHand* charges_;
    std::int64_t tg_id_;
    std::string charge_id_;
  };

  // Names `charge_id` (paid with `stars_paid` Telegram Stars, when the currency is XTR) as the
  // payment in hand of the user until the hold is destroyed. `paid_in_chat`: the chat it was paid
  // in, when that is not the user's private chat (a group).
  [[nodiscard]] Hold hold(std::int64_t tg_id, std::string charge_id,
                          std::optional<std::int64_t> stars_paid = std::nullopt,
                          std::optional<std::int64_t> paid_in_chat = std::nullopt) {
    return Hold(*this, tg_id, std::move(charge_id), stars_paid, paid_in_chat);
  }

  // The charge id of the payment being handled in the user's chat, if any.
  [[nodiscard]] std::optional<std::string> find(std::int64_t tg_id) const;
  // The Stars paid for it, if any and known.
  [[nodiscard]] std::optional<std::int64_t> stars_paid(std::int64_t tg_id) const;
  // The chat it was paid in, when not the user's private chat.
  [[nodiscard]] std::optional<std::int64_t> paid_in_chat(std::int64_t tg_id) const;

private:
  struct InHand {
    std::string charge_id;
    std::optional<std::int64_t> stars_paid;
    std::optional<std::int64_t> paid_in_chat;
  };
  [[nodiscard]] std::optional<InHand> in_hand(std::int64_t tg_id) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, InHand> charges_;
};

}  // namespace host
