#pragma once

// The fixture of the ledger's end-to-end tests (refunds, reconciliation, exports): the real bot
// against the emulator on the database of the test's engine, SQLite or PostgreSQL, the operator
// commands on the same database, and the ledger's rows reachable behind the bot's back.

#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bot_fixture.hpp"
#include "support/scratch_postgres.hpp"

namespace e2e {

enum class LedgerEngine { sqlite, postgresql };

inline std::string ledger_engine_name(const ::testing::TestParamInfo<LedgerEngine>& info) {
  return info.param == LedgerEngine::sqlite ? "Sqlite" : "Postgres";
}

class LedgerTest : public BotTest, public ::testing::WithParamInterface<LedgerEngine> {
protected:
  static constexpr std::int64_t kUser = 5001;

  void SetUp() override {
    BotTest::SetUp();
    if (GetParam() == LedgerEngine::postgresql) postgres_.emplace();
    add_user(kUser);
  }

  [[nodiscard]] std::string database_url() const {
    return postgres_ ? postgres_->url() : "sqlite:" + database_path();
  }

  [[nodiscard]] std::vector<std::string> ledger_environment() const {
    std::vector<std::string> variables = environment();
    for (auto& variable : variables) {
      if (variable.starts_with("DATABASE_URL=")) variable = "DATABASE_URL=" + database_url();
    }
    return variables;
  }

  // Starts the bot on the test's database and waits until it polls.
  void start_ledger_bot() {
    const std::size_t polls_before = emulator_.requests("getUpdates").size();
    spawn_bot(ledger_environment());
    const bool polling = emulator_.wait_for(
        [&] { return emulator_.requests("getUpdates").size() > polls_before || !bot_->running(); },
        kWait);
    if (!polling || !bot_->running()) fail("the bot did not start polling");
  }

  // stars-bot with these arguments, on the test's database.
  [[nodiscard]] CommandResult command(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), STARS_BOT_PATH);
    return run_command(arguments, ledger_environment(), directory_.path());
  }

  // `stars-bot balance`, without the line end; empty when it failed.
  [[nodiscard]] std::string balance(std::int64_t user = kUser) const {
    const CommandResult result = command({"balance", std::to_string(user)});
    if (result.exit_code != 0) return {};
    std::string text = result.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // SQL on the ledger behind the bot's back; the first column of the first row, as text.
  std::string sql(const std::string& statement) {
    if (postgres_) {
      const auto rows = postgres_->query(statement);
      return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database_path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close_v2(db);
      throw std::runtime_error("cannot open " + database_path());
    }
    sqlite3_busy_timeout(db, 10'000);
    std::string first;
    char* error = nullptr;
    const int result = sqlite3_exec(
        db, statement.c_str(),
        [](void* target, int columns, char** values, char**) {
          auto* text = static_cast<std::string*>(target);
          if (text->empty() && columns > 0 && values[0] != nullptr) *text = values[0];
          return 0;
        },
        &first, &error);
    const std::string message = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close_v2(db);
    if (result != SQLITE_OK) throw std::runtime_error(statement + ": " + message);
    return first;
  }

  // Tops the user's balance up with a preset through the bot; gives the payment's charge id.
  std::string top_up(const std::string& preset, std::int64_t user = kUser) {
    const emulator::Message menu = open_stars_menu(user);
    const emulator::Message invoice = choose_preset(user, menu.message_id, preset);
    const emulator::PaymentResult payment = emulator_.pay_invoice(user, invoice.message_id);
    if (!payment.ok || !payment.telegram_payment_charge_id)
      fail("the payment failed: " + payment.error);
    next_bot_message(user);  // the notice
    return *payment.telegram_payment_charge_id;
  }

  // Pays an invoice the bot sent without the bot hearing of it (Telegram dropped the update);
  // gives the charge id.
  std::string pay_unheard(const std::string& preset, std::int64_t user = kUser) {
    const emulator::Message menu = open_stars_menu(user);
    const emulator::Message invoice = choose_preset(user, menu.message_id, preset);
    const emulator::PaymentResult payment =
        emulator_.pay_invoice(user, invoice.message_id, emulator::PaymentUpdate::dropped);
    if (!payment.ok || !payment.telegram_payment_charge_id)
      fail("the payment failed: " + payment.error);
    return *payment.telegram_payment_charge_id;
  }

  // The texts the bot sent the user that start with `prefix`.
  [[nodiscard]] std::vector<std::string> bot_texts(const std::string& prefix,
                                                   std::int64_t user = kUser) const {
    std::vector<std::string> texts;
    for (const auto& message : emulator_.messages(user)) {
      if (message.sender == emulator::Sender::bot && message.text &&
          message.text->starts_with(prefix)) {
        texts.push_back(*message.text);
      }
    }
    return texts;
  }

  std::optional<test_support::ScratchPostgres> postgres_;
};

inline const std::string kRefundNotice = "↩️ Платёж возвращён";
inline const std::string kPaymentNotice = "✅ Оплата прошла успешно!";

}  // namespace e2e
