#pragma once

// The fixture of the end-to-end tests: the emulator on a free loopback port in this process, a
// SQLite file in a temp directory, and the real stars-bot process pointed at both. The steps of
// a user's conversation wait for what the bot shows, with timeouts; a step that times out throws,
// with the bot's log in the text.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "emulator/emulator.hpp"

namespace e2e {

// How long a step may take before the test fails: far above what a step takes (milliseconds),
// also on a loaded machine under a sanitizer. The waits see what they wait for as soon as it
// happens (the emulator's wait looks again every 20 ms, also for the bot's database), so a step
// that takes this long is stuck.
inline constexpr std::chrono::seconds kWait{10};
inline const std::string kWelcome = "👋 Добро пожаловать!\nВаш баланс: ";
inline const std::string kChooseMethod = "Выберите способ оплаты:";
inline const std::string kAmountText = "💰 Выберите сумму пополнения баланса:";
inline const std::string kEnterSum =
    "✍️ Введите сумму пополнения в рублях:";

class BotTest : public ::testing::Test {
protected:
  BotTest() = default;
  // For tests that need Telegram's side set otherwise (its timeouts, a round trip).
  explicit BotTest(emulator::EmulatorOptions options) : emulator_(std::move(options)) {}

  void SetUp() override { emulator_.start(); }
  void TearDown() override {
    bot_.reset();  // killed before the emulator goes, so that it never polls a dead port
    emulator_.stop();
  }

  [[nodiscard]] std::string database_path() const {
    return (directory_.path() / "stars.db").string();
  }

  [[nodiscard]] std::vector<std::string> environment(
      std::optional<std::string> token = std::nullopt) const {
    return {"BOT_TOKEN=" + token.value_or(emulator_.options().token),
            "BOT_API_URL=" + emulator_.base_url(), "DATABASE_URL=sqlite:" + database_path(),
            "LOG_LEVEL=debug"};
  }

  // Starts the bot, with `extra` settings (NAME=value) over the usual ones and `arguments` after
  // `run`, and waits until it polls.
  void start_bot(const std::vector<std::string>& extra = {},
                 const std::vector<std::string>& arguments = {}) {
    const std::size_t polls_before = emulator_.requests("getUpdates").size();
    std::vector<std::string> variables = environment();
    variables.insert(variables.end(), extra.begin(), extra.end());
    spawn_bot(variables, arguments);
    const bool polling = emulator_.wait_for(
        [&] { return emulator_.requests("getUpdates").size() > polls_before || !bot_->running(); },
        kWait);
    if (!polling || !bot_->running()) fail("the bot did not start polling");
  }

  void spawn_bot(const std::vector<std::string>& environment,
                 const std::vector<std::string>& arguments = {}) {
    ++bot_starts_;
    std::vector<std::string> command{STARS_BOT_PATH, "run"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    bot_ = std::make_unique<ChildProcess>(command, environment, directory_.path() / "bot.out",
                                          bot_log_path());
  }

  // Waits until the bot's log shows `text`; false when the bot ends or kWait passes first.
  bool wait_for_log(const std::string& text) { return wait_for_log(*bot_, bot_log_path(), text); }
  // The same for another bot process, whose standard error goes to `log`.
  static bool wait_for_log(ChildProcess& bot, const std::filesystem::path& log,
                           const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (read_file(log).find(text) == std::string::npos) {
      if (!bot.running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // written by another process
    }
    return true;
  }

  [[nodiscard]] std::filesystem::path bot_log_path() const {
    return directory_.path() / ("bot-" + std::to_string(bot_starts_) + ".log");
  }
  [[nodiscard]] std::string bot_log() const { return read_file(bot_log_path()); }

  // Ends the bot with SIGTERM and gives its exit code.
  std::optional<int> stop_bot() {
    bot_->send_signal(SIGTERM);
    return bot_->wait_exit(kWait);
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n" + logs_for_failure());
  }

  // What a failed step shows: the log of the bot, or of every bot a fixture runs.
  [[nodiscard]] virtual std::string logs_for_failure() const {
    return "--- bot log ---\n" + bot_log();
  }

  void add_user(std::int64_t id) {
    emulator_.add_user({.id = id,
                        .first_name = "User" + std::to_string(id),
                        .username = "user" + std::to_string(id),
                        .language_code = "ru"});
  }

  CommandResult stars_bot(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), STARS_BOT_PATH);
    return run_command(arguments, environment(), directory_.path());
  }

  // `stars-bot balance` of the user, without the line end; empty when it failed.
  std::string balance_of(std::int64_t user) const {
    const CommandResult result = stars_bot({"balance", std::to_string(user)});
    if (result.exit_code != 0) return {};
    std::string text = result.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // --- A user's steps.

  emulator::Message next_bot_message(std::int64_t chat) {
    auto message = emulator_.wait_for_bot_message(chat, kWait);
    if (!message) fail("no new bot message in chat " + std::to_string(chat));
    return *message;
  }

  // Waits until the message shows `text`; gives it as it is then.
  emulator::Message wait_text(std::int64_t chat, std::int64_t message_id, const std::string& text) {
    std::optional<emulator::Message> shown;
    const bool ok = emulator_.wait_for(
        [&] {
          shown = emulator_.message(chat, message_id);
          return shown && shown->text == text;
        },
        kWait);
    if (!ok) {
      fail("message " + std::to_string(message_id) + " does not show '" + text + "' but '" +
           (shown && shown->text ? *shown->text : std::string("<nothing>")) + "'");
    }
    return *shown;
  }

  // Whether the message was deleted (or never existed).
  [[nodiscard]] bool gone(std::int64_t chat, std::int64_t message_id) const {
    const auto message = emulator_.message(chat, message_id);
    return !message || message->deleted;
  }

  // /start; gives the start screen's message.
  emulator::Message start(std::int64_t user) {
    emulator_.send_text(user, "/start");
    emulator::Message screen = next_bot_message(user);
    if (!screen.text || !screen.text->starts_with(kWelcome)) fail("/start got no start screen");
    return screen;
  }

  // /start, "pay", "pay_stars": gives the message showing the Stars menu.
  emulator::Message open_stars_menu(std::int64_t user) {
    const emulator::Message screen = start(user);
    emulator_.press_button(user, screen.message_id, "pay");
    wait_text(user, screen.message_id, kChooseMethod);
    emulator_.press_button(user, screen.message_id, "pay_stars");
    return wait_text(user, screen.message_id, kAmountText);
  }

  // Presses a preset on the menu; gives the invoice that replaces it.
  emulator::Message choose_preset(std::int64_t user, std::int64_t menu_id,
                                  const std::string& data) {
    emulator_.press_button(user, menu_id, data);
    emulator::Message invoice = next_bot_message(user);
    if (!invoice.invoice) fail("the preset " + data + " gave no invoice");
    return invoice;
  }

  TempDirectory directory_;
  emulator::Emulator emulator_;
  int bot_starts_ = 0;
  std::unique_ptr<ChildProcess> bot_;
};

}  // namespace e2e
