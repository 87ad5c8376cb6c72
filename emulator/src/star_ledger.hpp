#pragma once

// The bot's Telegram Stars account: every payment it received and every refund it made, in
// the order they happened, as getStarTransactions lists them; and the charges a refund names.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace emulator::detail {

struct StarCharge {
  std::int64_t user_id = 0;
  std::int64_t amount = 0;
  std::string invoice_payload;
  bool refunded = false;
};

// One movement of Stars. A payment comes in from the user; its refund goes out to the same user
// under the same id (the payment's telegram_payment_charge_id).
struct StarTransaction {
  std::string id;
  std::int64_t amount = 0;
  std::int64_t date = 0;
  std::int64_t user_id = 0;
  bool incoming = true;
  std::string invoice_payload;
};

class StarLedger {
public:
  void record_payment(const std::string& charge_id, std::int64_t user_id, std::int64_t amount,
                      const std::string& invoice_payload, std::int64_t date);
  // Refunds the user's charge and records the outgoing transaction; the refunded charge is
  // returned. A charge that is unknown, another user's or refunded already throws
  // ApiException with Telegram's error.
  const StarCharge& refund(std::int64_t user_id, const std::string& charge_id, std::int64_t date);
  // Up to `limit` transactions after the first `offset`, oldest first.
  [[nodiscard]] std::span<const StarTransaction> page(std::size_t offset, std::size_t limit) const;

private:
  std::map<std::string, StarCharge> charges_;
  std::vector<StarTransaction> transactions_;
};

}  // namespace emulator::detail
