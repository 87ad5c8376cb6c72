// `stars-bot reconcile [--apply]`: the ledger against Telegram's Star transactions.

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "app/subcommands.hpp"
#include "app/commands.hpp"
#include "app/reconciliation.hpp"
#include "app/refunds.hpp"
#include "operator_session.hpp"
#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/notice_outbox.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace asio = boost::asio;
using framework::transport::BotApiClient;
using Kind = LedgerDifference::Kind;

namespace {

// The module records its payments under this payment system; a credit made here is one of them.
constexpr const char* kStarsPaymentSystem = "stars";

class Reconciliation {
public:
  Reconciliation(BotApiClient& client, std::shared_ptr<host::Database> database, std::ostream& out,
                 std::ostream& err)
      : client_(client), database_(std::move(database)), out_(out), err_(err),
        outbox_(client_, database_) {}

  asio::awaitable<int> run(bool apply) {
    const StarTransactionPages read = co_await all_star_transactions(client_);
    const std::vector<StarTransaction>& transactions = read.transactions;
    if (read.repeated > 0) {
      out_ << fmt::format("Telegram listed {} transaction(s) again under an id it had listed; "
                          "each is counted once\n",
                          read.repeated);
    }
    if (read.incomplete) {
      err_ << fmt::format("getStarTransactions: {}; the comparison covers the {} transactions "
                          "read\n",
                          *read.incomplete, transactions.size());
    }
    std::vector<host::PaymentRecord> payments = co_await database_->list_payments(std::nullopt);
    std::vector<LedgerDifference> differences = compare_ledger(transactions, payments);
    print_summary(transactions, payments);
    for (const auto& difference : differences) {
      out_ << describe(difference) << '\n';
      if (apply) co_await mend(difference);
    }
    if (apply && !differences.empty()) {
      payments = co_await database_->list_payments(std::nullopt);
      differences = compare_ledger(transactions, payments);
      out_ << "After --apply:\n";
      for (const auto& difference : differences) out_ << describe(difference) << '\n';
    }
    if (differences.empty() && !read.incomplete) {
      out_ << "The ledger matches Telegram\n";
      co_return kExitOk;
    }
    if (differences.empty()) {
      out_
          << "No difference in the transactions read, but Telegram's list was not read to its end\n";
      co_return kExitFailure;
    }
    out_ << fmt::format("{} difference(s)\n", differences.size());
    co_return kExitFailure;
  }

private:
  void print_summary(const std::vector<StarTransaction>& transactions,
                     const std::vector<host::PaymentRecord>& payments) {
    std::size_t incoming = 0;
    for (const auto& transaction : transactions) incoming += transaction.incoming ? 1 : 0;
    std::size_t charged = 0;
    for (const auto& payment : payments) charged += payment.telegram_payment_charge_id ? 1 : 0;
    out_ << fmt::format("Telegram: {} payment(s), {} refund(s); the ledger: {} payment(s) with a "
                        "charge id\n",
                        incoming, transactions.size() - incoming, charged);
  }

  asio::awaitable<void> mend(const LedgerDifference& difference) {
    switch (difference.kind) {
      case Kind::missing_credit: co_await credit(difference); break;
      case Kind::missing_refund: co_await refund(difference); break;
      case Kind::refused_payload: co_await refuse(difference); break;
      default: out_ << "  → left for the operator\n"; break;
    }
  }

  // The bot's own credit path, keyed by the charge id: of two processes crediting the same
  // payment (the bot, another reconcile), one does it, and only that one tells the user.
  asio::awaitable<void> credit(const LedgerDifference& difference) {
    const double amount = static_cast<double>(*difference.amount_minor) / 100.0;
    co_await database_->add_payment(difference.user_id, amount, kStarsPaymentSystem,
                                    difference.charge_id, difference.stars);
    const bool credited =
        co_await database_->update_balance(difference.user_id, amount, difference.charge_id);
    if (!credited) {
      out_ << "  → credited meanwhile by another process\n";
      co_return;
    }
    out_ << fmt::format("  → credited {} ₽\n",
                        host::format_minor_units(*difference.amount_minor));
    // The notice this credit wrote, from the outbox the bot drains too: one of them sends it.
    if (!co_await outbox_.deliver(difference.charge_id)) {
      err_ << fmt::format("The notice of payment {} was not sent from here; it stays pending for "
                          "the bot to send\n",
                          difference.charge_id);
    }
  }

  asio::awaitable<void> refund(const LedgerDifference& difference) {
    host::RefundRequest request{.telegram_payment_charge_id = difference.charge_id,
                                .allow_negative = true,
                                .unknown_charge_user = difference.user_id,
                                .stars_paid = difference.stars};
    const host::RefundOutcome outcome = co_await database_->apply_refund(std::move(request));
    if (outcome.state != host::RefundOutcome::State::applied) {
      out_ << "  → applied meanwhile by another process\n";
      co_return;
    }
    out_ << fmt::format("  → refund applied: {} ₽ taken from the balance, now {} ₽\n",
                        host::format_minor_units(outcome.amount_minor),
                        host::format_minor_units(outcome.balance_minor));
    framework::SendMessageParams notice{
        .chat_id = outcome.tg_id,
        .text = refund_notice_text(difference.stars, outcome.amount_minor, outcome.balance_minor)};
    std::optional<std::string> failure;
    try {
      co_await client_.send_message(std::move(notice));
    } catch (const framework::TelegramError& error) {
      failure = error.what();
    }
    if (failure) err_ << fmt::format("The user could not be told of the refund: {}\n", *failure);
  }

  asio::awaitable<void> refuse(const LedgerDifference& difference) {
    if (difference.user_id == 0) {
      out_ << "  → left for the operator\n";
      co_return;
    }
    host::RefusedPayment refused{.tg_id = difference.user_id,
                                 .telegram_payment_charge_id = difference.charge_id,
                                 .stars_paid = difference.stars,
                                 .reason = difference.detail};
    co_await database_->refuse_payment(std::move(refused));
    out_ << fmt::format("  → recorded as refused, not credited; `stars-bot refund {}` gives the "
                        "Stars back\n",
                        difference.charge_id);
  }

  BotApiClient& client_;
  std::shared_ptr<host::Database> database_;
  std::ostream& out_;
  std::ostream& err_;
  host::NoticeOutbox outbox_;
};

}  // namespace

int reconcile(const Settings& settings, const ReconcileOptions& options, std::ostream& out,
              std::ostream& err) {
  OperatorSession session(settings, SessionDatabase::existing);
  Reconciliation reconciliation(session.client(), session.database(), out, err);
  try {
    return session.run(reconciliation.run(options.apply));
  } catch (const framework::TelegramError& error) {
    err << fmt::format("Telegram refused getStarTransactions: {}\n",
                       redact_token(error.what(), settings.bot_token));
    return kExitFailure;
  }
}

Subcommand add_reconcile_command(CLI::App& cli) {
  CLI::App* reconcile_command = cli.add_subcommand(
      "reconcile",
      "Compare the ledger with Telegram's Star transactions (getStarTransactions, every page):\n"
      "payments it lacks (a dropped update), refunds it has not applied, amounts that differ,\n"
      "refused payments not refunded yet. Exits 1 when something differs, 0 when all matches.\n"
      "Safe from cron, while the bot runs and alongside another reconcile");
  const auto options = std::make_shared<ReconcileOptions>();
  reconcile_command->add_flag(
      "--apply", options->apply,
      "Credit the missing payments (once each, as the bot would, and tell the user),\n"
      "apply the missing refunds, record refused payloads; exits 0 once all matches");
  return {.command = reconcile_command, .run = [options](const Settings& settings) {
            return reconcile(settings, *options, std::cout, std::cerr);
          }};
}

}  // namespace app
