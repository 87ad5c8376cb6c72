#pragma once

// Reconciliation of the ledger with Telegram: the bot's Star transactions (getStarTransactions)
// side by side with the payments the ledger holds, and what differs. `stars-bot reconcile`
// prints it and with --apply mends what can be mended through the bot's own keyed paths: the
// credit of a payment whose update never arrived, and a refund the ledger has not applied.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "app/star_transactions.hpp"
#include "host/payment_records.hpp"

namespace app {

struct LedgerDifference {
  enum class Kind {
    missing_credit,         // Telegram has the payment; the ledger has not credited it
    refused_payload,        // ... and its payload is one the bot never credits: reported only
    not_a_payment,          // ... and it is no user's payment of an invoice: reported only
    missing_refund,         // Telegram refunded the payment; the ledger has not
    refused_not_refunded,   // the ledger refused the payment; the user's Stars are still the bot's
    refund_only_in_ledger,  // the ledger has a refund Telegram does not list
    stars_differ,           // the ledger's Stars are not Telegram's
    amount_differs,         // the amount credited is not the payload's
    unknown_to_telegram,    // the ledger has a charge Telegram does not list
  };
  Kind kind = Kind::missing_credit;
  std::string charge_id;
  std::int64_t user_id = 0;
  std::int64_t stars = 0;  // as Telegram has them (the ledger's for unknown_to_telegram)
  std::optional<std::string> invoice_payload;
  std::optional<std::int64_t> amount_minor;  // missing_credit: what the payload credits
  std::string detail;                        // why, for the report

  friend bool operator==(const LedgerDifference&, const LedgerDifference&) = default;
};

// Compares the transactions (oldest first, as getStarTransactions lists them) with the payments
// (as Database::list_payments gives them), in the order of the transactions, then the ledger's
// charges Telegram does not list. A missing credit is credited only where the bot's own path
// would have credited a payment message: an incoming invoice payment (transaction_type
// "invoice_payment", or none from an older Bot API) from a user (id above 0), of a positive
// amount, whose payload the module's rule reads (stars_pay::creditable_amount, currency XTR). Any
// other is not_a_payment, or refused_payload for a payload the rule refuses; never credited.
std::vector<LedgerDifference> compare_ledger(const std::vector<StarTransaction>& transactions,
                                             const std::vector<host::PaymentRecord>& payments);

// One line of the report: "missing credit  CHARGE  user 5001  250 ⭐  payload \"500_stars\": ...".
std::string describe(const LedgerDifference& difference);

struct ReconcileOptions {
  bool apply = false;
};

// `reconcile [--apply]`: the report on `out`; kExitOk when the ledger matches Telegram (after
// --apply: once it has been mended), kExitFailure when something differs. --apply credits each
// missing credit once (Database::update_balance keyed by the charge id, as the bot does; its
// notice is sent to the user here, by the process that credited), applies each missing refund
// (and tells the user), and records a refused payload as a refused payment. Safe from cron while
// the bot runs and while another reconcile runs: the keyed transactions decide who writes.
int reconcile(const Settings& settings, const ReconcileOptions& options, std::ostream& out,
              std::ostream& err);

}  // namespace app
