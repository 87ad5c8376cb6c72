// `stars-bot refund CHARGE_ID`: the operator's refund, Telegram first, then the ledger.

#include <iostream>
#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/subcommands.hpp"
#include "app/commands.hpp"
#include "app/refunds.hpp"
#include "operator_session.hpp"
#include "framework/errors.hpp"
#include "framework/transport/api_client.hpp"
#include "app/star_transactions.hpp"
#include "host/database.hpp"
#include "host/money.hpp"
#include "host/payment_records.hpp"

namespace app {

namespace asio = boost::asio;
using framework::transport::BotApiClient;
using host::RefundOutcome;

namespace {

std::string format_unix_time(std::int64_t unix_time) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(unix_time)));
}

std::string stars_text(const host::PaymentRecord& payment) {
  return payment.stars_paid ? fmt::format("{} ⭐", *payment.stars_paid) : std::string("the Stars");
}

class Refund {
public:
  Refund(BotApiClient& client, host::Database& database, const RefundOptions& options,
         std::ostream& out, std::ostream& err)
      : client_(client), database_(database), options_(options), out_(out), err_(err) {}

  asio::awaitable<int> run() {
    const std::optional<host::PaymentRecord> found =
        co_await database_.find_payment(options_.charge_id);
    if (!found) {
      err_ << fmt::format("No payment with the charge id {} is in the ledger; nothing was "
                          "refunded (`stars-bot payments` lists them, `stars-bot reconcile` "
                          "compares the ledger with Telegram)\n",
                          options_.charge_id);
      co_return kExitFailure;
    }
    payment_ = *found;
    if (payment_.refunded_at) {
      err_ << fmt::format("The payment {} of user {} was refunded already, on {} UTC; nothing "
                          "was done\n",
                          options_.charge_id, payment_.tg_id, *payment_.refunded_at);
      co_return kExitFailure;
    }
    const std::int64_t takes = payment_.credited ? payment_.amount_minor : 0;
    const std::int64_t balance = (co_await database_.get_balance_minor(payment_.tg_id)).value_or(0);
    if (!options_.allow_negative && balance < takes) {
      err_ << fmt::format("Refused: the refund takes {} ₽ back, but the balance of user {} is {} "
                          "₽; it would go below zero. Nothing was refunded; `stars-bot refund {} "
                          "--allow-negative` refunds all the same\n",
                          host::format_minor_units(takes), payment_.tg_id,
                          host::format_minor_units(balance), options_.charge_id);
      co_return kExitFailure;
    }

    std::optional<framework::TelegramError> refusal;
    try {
      co_await refund_star_payment(client_, payment_.tg_id, options_.charge_id);
    } catch (const framework::TelegramError& error) {
      refusal = error;
    }
    if (refusal && is_already_refunded(*refusal)) co_return co_await settle_already_refunded();
    if (refusal) {
      err_ << fmt::format("Telegram refused refundStarPayment for {}: {}; the ledger is left as "
                          "it was\n",
                          options_.charge_id, refusal->what());
      co_return kExitFailure;
    }
    co_return co_await apply_ledger_side("Telegram refunded");
  }

private:
  // Telegram has given the Stars back: the balance follows, whatever it is now.
  asio::awaitable<int> apply_ledger_side(const char* what_telegram_did) {
    host::RefundRequest request{.telegram_payment_charge_id = options_.charge_id,
                                .allow_negative = true};
    const RefundOutcome outcome = co_await database_.apply_refund(std::move(request));
    if (outcome.state == RefundOutcome::State::already_refunded) {
      // The bot handled Telegram's refunded_payment message first, and told the user.
      out_ << fmt::format("{} {} of payment {} to user {}; the ledger has the refund already "
                          "(since {} UTC): the balance is {} ₽\n",
                          what_telegram_did, stars_text(payment_), options_.charge_id,
                          payment_.tg_id, outcome.refunded_at.value_or("?"),
                          host::format_minor_units(outcome.balance_minor));
      co_return kExitOk;
    }
    out_ << fmt::format("{} {} of payment {} to user {}; {} ₽ taken back from the balance, now "
                        "{} ₽\n",
                        what_telegram_did, stars_text(payment_), options_.charge_id, payment_.tg_id,
                        host::format_minor_units(outcome.amount_minor),
                        host::format_minor_units(outcome.balance_minor));
    if (outcome.balance_minor < 0) out_ << "The balance is negative (--allow-negative)\n";
    // Also for a payment never credited (refunded while the bot handled it): its Stars went back.
    co_await tell_user(outcome);
    co_return kExitOk;
  }

  // "CHARGE_ALREADY_REFUNDED" has been seen after a refund that did go through: the bot's
  // transactions say whether Telegram gave the Stars back.
  asio::awaitable<int> settle_already_refunded() {
    const StarTransactionPages read = co_await all_star_transactions(client_);
    const std::vector<StarTransaction>& transactions = read.transactions;
    const auto refund = std::find_if(
        transactions.begin(), transactions.end(), [&](const StarTransaction& transaction) {
          return !transaction.incoming && transaction.id == options_.charge_id;
        });
    if (refund == transactions.end()) {
      err_ << fmt::format("Telegram answers CHARGE_ALREADY_REFUNDED for {}, but the bot's Star "
                          "transactions list no refund of it; the ledger is left as it was. Ask "
                          "Telegram's support (@BotSupport) before refunding by other means\n",
                          options_.charge_id);
      co_return kExitFailure;
    }
    const std::string when =
        fmt::format("Telegram had refunded it already, on {} UTC:", format_unix_time(refund->date));
    co_return co_await apply_ledger_side(when.c_str());
  }

  asio::awaitable<void> tell_user(const RefundOutcome& outcome) {
    framework::SendMessageParams notice{
        .chat_id = outcome.tg_id,
        .text =
            refund_notice_text(payment_.stars_paid, outcome.amount_minor, outcome.balance_minor)};
    std::optional<std::string> failure;
    try {
      co_await client_.send_message(std::move(notice));
    } catch (const framework::TelegramError& error) {
      failure = error.what();
    }
    if (failure) err_ << fmt::format("The user could not be told of the refund: {}\n", *failure);
  }

  BotApiClient& client_;
  host::Database& database_;
  const RefundOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  host::PaymentRecord payment_;
};

}  // namespace

int refund_payment(const Settings& settings, const RefundOptions& options, std::ostream& out,
                   std::ostream& err) {
  OperatorSession session(settings, SessionDatabase::existing);
  Refund refund(session.client(), *session.database(), options, out, err);
  return session.run(refund.run());
}

Subcommand add_refund_command(CLI::App& cli) {
  CLI::App* refund = cli.add_subcommand(
      "refund",
      "Refund a payment: refundStarPayment to the user the ledger names, then, once Telegram has\n"
      "given the Stars back, the credited amount is taken from the balance (once per payment) and\n"
      "the user told. Refused before Telegram is asked when the balance would go below zero");
  const auto options = std::make_shared<RefundOptions>();
  refund
      ->add_option(
          "CHARGE_ID", options->charge_id,
          "The payment's telegram_payment_charge_id (`stars-bot payments --csv` lists them)")
      ->required();
  refund->add_flag("--allow-negative", options->allow_negative,
                   "Refund even when the balance is below the amount, leaving it negative");
  return {.command = refund, .run = [options](const Settings& settings) {
            return refund_payment(settings, *options, std::cout, std::cerr);
          }};
}

}  // namespace app
