// `stars-bot sandbox` driven through its standard input and output, as a person at a terminal
// (or a script through a pipe) drives it: whole top-ups, and how it stops.

#include "piped_process.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.hpp"

namespace sandbox_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::chrono::seconds kWait{15};
const std::string kTopUp = "💳 Пополнить баланс";
const std::string kStars = "⭐ Telegram Stars";
const std::string kCustomAmount = "✏️ Ввести свою сумму";
const std::string kPay = "⭐ Оплатить";
const std::string kPayHintStart = "(type ";
const std::string kPayHintEnd = " or pay to pay it)";

// What presses the button shown as "[#N] label" on the last line of `block` that has the label:
// "#N".
std::string number_of(const std::string& block, const std::string& label) {
  const std::size_t at = block.rfind("] " + label);
  const std::size_t open = at == std::string::npos ? at : block.rfind('[', at);
  if (open == std::string::npos)
    throw std::runtime_error("no button '" + label + "' in:\n" + block);
  return block.substr(open + 1, at - open - 1);
}

// The #N of "(type #N or pay to pay it)", the hint under an invoice's buttons.
std::string pay_number(const std::string& block) {
  const std::size_t end = block.rfind(kPayHintEnd);
  const std::size_t start = end == std::string::npos ? end : block.rfind(kPayHintStart, end);
  if (start == std::string::npos) throw std::runtime_error("no pay hint in:\n" + block);
  return block.substr(start + kPayHintStart.size(), end - start - kPayHintStart.size());
}

class SandboxTest : public ::testing::Test {
protected:
  void start(std::vector<std::string> environment = {}, std::vector<std::string> arguments = {},
             PipedProcess::Channel channel = PipedProcess::Channel::pipes) {
    ++starts_;
    arguments.insert(arguments.begin(), {STARS_BOT_PATH, "sandbox"});
    sandbox_ = std::make_unique<PipedProcess>(
        arguments, environment, directory_.path(),
        directory_.path() / ("stderr-" + std::to_string(starts_) + ".txt"), channel);
  }

  std::string expect(const std::string& text) { return sandbox_->expect(text, kWait); }

  // Waits for the button and presses it by its number, "#N".
  void press(const std::string& label) {
    sandbox_->write_line(number_of(expect("] " + label), label));
  }

  // From the start screen through the payment-method menu to the Stars amounts.
  void open_amounts(const std::string& balance) {
    expect("bot: 👋 Добро пожаловать!");
    expect("Ваш баланс: " + balance);
    press(kTopUp);
    expect("bot (edited): Выберите способ оплаты:");
    press(kStars);
    expect("bot (edited): 💰 Выберите сумму пополнения баланса:");
  }

  // Ends the sandbox by `quit` or by closing its input; gives its exit code.
  std::optional<int> stop(bool by_closing_input) {
    if (by_closing_input) {
      sandbox_->close_input();
    } else {
      sandbox_->write_line("quit");
    }
    expect("Sandbox stopped.");
    return sandbox_->wait_exit(kWait);
  }

  [[nodiscard]] std::string log() const {
    return e2e::read_file(directory_.path() / "sandbox.log");
  }
  [[nodiscard]] std::string errors() const {
    return e2e::read_file(directory_.path() / ("stderr-" + std::to_string(starts_) + ".txt"));
  }

  e2e::TempDirectory directory_;
  std::unique_ptr<PipedProcess> sandbox_;
  int starts_ = 0;
};

TEST_F(SandboxTest, PresetTopUpIsPaidCreditedAndKeptInSandboxDb) {
  start();
  expect("No real Telegram and no real Stars");
  expect("Вы: /start");  // sent for the user at once
  open_amounts("0.00 ₽");
  press("500 ₽");
  // The menu goes and the invoice comes, in either order.
  sandbox_->expect_all({"bot (deleted): 💰 Выберите сумму пополнения баланса:",
                        "bot: 🧾 Invoice: Пополнение баланса на 500 ₽",
                        "Price: 250 ⭐ (2 ₽ per ⭐)", "] " + kPay},
                       kWait);

  sandbox_->write_line("pay");
  // The bot's notice may come before or after the sandbox reports the pre-checkout.
  sandbox_->expect_all(
      {"Pre-checkout: confirmed by the bot",
       "bot: ✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽."},
      kWait);
  sandbox_->write_line("balance");
  expect("Balance: 500.00 ₽");
  EXPECT_EQ(stop(false), 0) << sandbox_->output();

  // The bot's log went to the file, none of it to the terminal.
  EXPECT_THAT(log(), HasSubstr("Bot stopped"));
  EXPECT_THAT(sandbox_->output(), Not(HasSubstr("Bot stopped")));
  EXPECT_EQ(errors(), "");
  EXPECT_TRUE(std::filesystem::exists(directory_.path() / "sandbox.db"));

  // The next sandbox in the same folder finds the balance; end of input stops it too.
  start();
  expect("Ваш баланс: 500.00 ₽");
  EXPECT_EQ(stop(true), 0) << sandbox_->output();
}

TEST_F(SandboxTest, TypedAmountIsSentAsTextAndPaidByThePayButtonsNumber) {
  start({"DATABASE_URL=sqlite:chosen.db", "LOG_LEVEL=debug"});
  // In full: which folder it is in is not left to guess.
  expect("Database: " + (std::filesystem::canonical(directory_.path()) / "chosen.db").string());
  open_amounts("0.00 ₽");
  press(kCustomAmount);
  expect("bot (edited): ✍️ Введите сумму пополнения в рублях:");
  // A number alone is text.
  sandbox_->write_line("300");
  // This invoice's pay button has a label of its own; the hint under it names its number.
  const std::string invoice = sandbox_->expect_all(
      {"Вы (deleted): 300", "bot: 🧾 Invoice: Пополнение баланса на 300 ₽",
       "Price: 150 ⭐", kPayHintEnd},
      kWait);
  sandbox_->write_line(pay_number(invoice));
  sandbox_->expect_all(
      {"Pre-checkout: confirmed by the bot",
       "bot: ✅ Оплата прошла успешно! На ваш баланс зачислено 300 ₽."},
      kWait);
  sandbox_->write_line("balance");
  expect("Balance: 300.00 ₽");
  sandbox_->write_line("pay");
  expect("Cannot pay: this invoice is paid already.");  // in the chat's terms, no message ids
  EXPECT_EQ(stop(false), 0) << sandbox_->output();

  EXPECT_TRUE(std::filesystem::exists(directory_.path() / "chosen.db"));
  EXPECT_FALSE(std::filesystem::exists(directory_.path() / "sandbox.db"));
  EXPECT_THAT(log(), HasSubstr("debug"));
  EXPECT_THAT(sandbox_->output(), Not(HasSubstr("debug")));
}

TEST_F(SandboxTest, EndOfInputStopsTheBotAndExitsZero) {
  start();
  expect("] " + kTopUp);
  EXPECT_EQ(stop(true), 0) << sandbox_->output();
  EXPECT_THAT(log(), HasSubstr("Stop requested"));
  EXPECT_THAT(log(), HasSubstr("Bot stopped"));
  EXPECT_EQ(errors(), "");
}

TEST_F(SandboxTest, CtrlCSaysItStopsTheBotBeforeItHasStopped) {
  start();
  expect("] " + kTopUp);
  sandbox_->send_signal(SIGINT);
  expect("Ctrl-C: stopping the bot…");
  expect("Sandbox stopped.");
  EXPECT_EQ(sandbox_->wait_exit(kWait), 0) << sandbox_->output();
  EXPECT_THAT(sandbox_->output(), Not(HasSubstr("exit code"))) << "reads like a failure";
  EXPECT_THAT(log(), HasSubstr("Bot stopped"));
}

// With an invoice on screen, its buttons among the lowest numbers, the amount typed at the
// prompt is the amount and never a press of one of them; the bot answers each try.
TEST_F(SandboxTest, AmountTypedAsANumberIsNeverAPressOfAnOlderButton) {
  start();
  open_amounts("0.00 ₽");
  press(kCustomAmount);
  expect("bot (edited): ✍️ Введите сумму пополнения в рублях:");
  sandbox_->write_line("300");
  sandbox_->expect_all({"bot: 🧾 Invoice: Пополнение баланса на 300 ₽",
                        "] ⬅️ Назад"},
                       kWait);

  sandbox_->write_line("/start");
  open_amounts("0.00 ₽");
  press(kCustomAmount);
  expect("bot (edited): ✍️ Введите сумму пополнения в рублях:");
  sandbox_->write_line("2");
  sandbox_->expect_all({"bot: 🧾 Invoice: Пополнение баланса на 2 ₽",
                        "Price: 1 ⭐ (2 ₽ per ⭐)"},
                       kWait);
  sandbox_->write_line("#99");
  expect("No button is shown as [#99].");
  EXPECT_EQ(stop(false), 0) << sandbox_->output();
}

// A session typed in one go, from a script or through a pipe, replays as if typed line by line:
// each line waits for the bot's answer to the one before, so each #N presses a button of the
// screen that answer made (a line read early would press the start screen's #1 three times).
TEST_F(SandboxTest, ScriptedSessionWaitsForEachAnswerBeforeTheNextLine) {
  const std::vector<std::string> session{
      "# A top-up of 500 ₽ by the numbers", "#1", "#1", "#4", "pay", "balance"};
  for (const bool from_script : {true, false}) {
    SCOPED_TRACE(from_script ? "--script" : "a pipe");
    if (from_script) {
      std::string text;
      for (const auto& line : session) text += line + "\n";
      std::ofstream(directory_.path() / "top-up.txt") << text;
      start({"DATABASE_URL=sqlite:script.db"}, {"--script", "top-up.txt"});
      sandbox_->close_input();  // the script, and then nothing
    } else {
      start({"DATABASE_URL=sqlite:pipe.db"});
      for (const auto& line : session) sandbox_->write_line(line);
      sandbox_->close_input();
    }
    for (const std::string text : {"> # A top-up of 500 ₽ by the numbers", "> #1",
                                   "bot (edited): Выберите способ оплаты:", "> #1",
                                   "bot (edited): 💰 Выберите сумму пополнения баланса:", "> #4",
                                   "Вы: [500 ₽]", "Price: 250 ⭐", "> pay"}) {
      expect(text);
    }
    // The chat shows the payment, and the bot's notice, as soon as they are there: before or
    // after the sandbox reports the pre-checkout. The next line waits for all of them.
    sandbox_->expect_all(
        {"Pre-checkout: confirmed by the bot", "Вы: paid 250 ⭐",
         "bot: ✅ Оплата прошла успешно! На ваш баланс зачислено 500 ₽."},
        kWait);
    for (const std::string text : {"> balance", "Balance: 500.00 ₽", "Sandbox stopped."}) {
      expect(text);
    }
    EXPECT_EQ(sandbox_->wait_exit(kWait), 0) << sandbox_->output();
  }
}

// On a terminal the typed line is edited and the lines before recalled, as in a shell: the
// arrow keys move in the line and bring it back, and never reach the bot as escapes.
TEST_F(SandboxTest, OnATerminalTheTypedLineIsEditedAndRecalled) {
  start({"TERM=xterm"}, {}, PipedProcess::Channel::terminal);
  expect("] " + kTopUp);
  const std::string left = "\x1b[D";
  const std::string up = "\x1b[A";
  sandbox_->write("/sart");
  sandbox_->write(left + left + left + "t\r");  // "/start"
  expect("bot: 👋 Добро пожаловать!");
  sandbox_->write(up + "\r");  // "/start" again
  expect("bot: 👋 Добро пожаловать!");
  sandbox_->write("\x04");  // Ctrl-D on an empty line ends it
  expect("Sandbox stopped.");
  EXPECT_EQ(sandbox_->wait_exit(kWait), 0) << sandbox_->output();
}

}  // namespace
}  // namespace sandbox_test
