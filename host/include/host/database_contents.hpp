#pragma once

// Everything the database keeps about the bot's users, as copy-database reads and writes it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/payment_records.hpp"

namespace host {

// Everything the bot keeps about its users, as copy-database moves it to another database. The
// times are UTC, "YYYY-MM-DD HH:MM:SS".
struct StoredUser {
  std::int64_t tg_id = 0;
  std::optional<std::string> username;
  std::optional<std::string> first_name;  // none for a user first met by a payment
  std::optional<std::string> last_name;
  std::optional<std::string> language_code;
  bool is_bot = false;
  std::string created_at;

  friend bool operator==(const StoredUser&, const StoredUser&) = default;
};

struct StoredBalance {
  std::int64_t tg_id = 0;
  std::int64_t balance_minor = 0;

  friend bool operator==(const StoredBalance&, const StoredBalance&) = default;
};

struct StoredKey {
  std::int64_t id = 0;
  std::int64_t tg_id = 0;
  std::string key;
  std::string created_at;

  friend bool operator==(const StoredKey&, const StoredKey&) = default;
};

struct StoredNotice {
  std::string telegram_payment_charge_id;
  std::int64_t tg_id = 0;
  std::int64_t amount_minor = 0;
  std::string state;  // "pending", "sent" or "refused"
  std::string created_at;
  std::optional<std::string> last_error;
  std::optional<std::int64_t> paid_in_chat;

  friend bool operator==(const StoredNotice&, const StoredNotice&) = default;
};

struct DatabaseContents {
  std::vector<StoredUser> users;
  std::vector<StoredBalance> balances;
  std::vector<PaymentRecord> payments;  // with their ids, charge ids and credited flags
  std::vector<StoredKey> keys;
  std::vector<StoredNotice> notices;

  friend bool operator==(const DatabaseContents&, const DatabaseContents&) = default;
};

}  // namespace host
