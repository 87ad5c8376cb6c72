#include "app/sandbox.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "app/commands.hpp"
#include "app/logging.hpp"
#include "emulator/emulator.hpp"
#include "host/database.hpp"

namespace app {

namespace {

constexpr std::string_view kBotPrefix = "bot";
constexpr std::string_view kIndent = "     ";  // under the text after "bot: "

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

std::string stars(std::int64_t amount, std::string_view currency) {
  if (currency == "XTR") return fmt::format("{} ⭐", amount);
  return fmt::format("{} {}", amount, currency);
}

// What a message shows, as compared between two looks at the chat.
bool same_content(const emulator::Message& before, const emulator::Message& now) {
  return before.text == now.text && before.invoice == now.invoice &&
         before.keyboard == now.keyboard && before.reply_markup == now.reply_markup &&
         before.has_photo == now.has_photo &&
         before.successful_payment == now.successful_payment;
}

// The message's first line, to say which one went.
std::string summary(const emulator::Message& message) {
  if (message.invoice) return fmt::format("invoice «{}»", message.invoice->title);
  if (message.text) return split_lines(*message.text).front();
  if (message.has_photo) return "[photo]";
  return "(empty message)";
}

std::vector<std::string> body(const emulator::Message& message) {
  std::vector<std::string> lines;
  if (message.invoice) {
    const emulator::Invoice& invoice = *message.invoice;
    lines.push_back(fmt::format("🧾 Invoice: {}", invoice.title));
    for (auto& line : split_lines(invoice.description)) lines.push_back(std::move(line));
    lines.push_back(fmt::format("Price: {}", stars(invoice.total_amount, invoice.currency)));
  }
  if (message.has_photo) lines.emplace_back("[photo]");
  if (message.text) {
    for (auto& line : split_lines(*message.text)) lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.emplace_back("(empty message)");
  return lines;
}

std::string button_label(const emulator::InlineButton& button) {
  if (button.pay || button.callback_data) return button.text;
  if (button.url) return fmt::format("{} → {}", button.text, *button.url);
  return fmt::format("{} ({})", button.text, button.kind);
}

}  // namespace

// --- ChatView

std::vector<std::string> ChatView::update(const std::vector<emulator::Message>& messages) {
  std::vector<std::string> lines;
  std::set<std::int64_t> present;
  for (const auto& message : messages) present.insert(message.message_id);

  // Deletions first, so that their numbers can go to the messages that replace them.
  for (auto it = shown_.begin(); it != shown_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    release_numbers(it->second);
    const emulator::Message& gone = it->second.message;
    const std::string_view who = gone.sender == emulator::Sender::bot ? kBotPrefix : user_name_;
    lines.push_back(fmt::format("{} (deleted): {}", who, summary(gone)));
    it = shown_.erase(it);
  }
  for (const auto& message : messages) {
    const auto it = shown_.find(message.message_id);
    if (it != shown_.end() && !same_content(it->second.message, message)) {
      release_numbers(it->second);
    }
  }

  for (const auto& message : messages) {
    auto it = shown_.find(message.message_id);
    if (it == shown_.end()) {
      seen_.insert(message.message_id);
      Shown& shown = shown_[message.message_id];
      shown.message = message;
      if (message.sender == emulator::Sender::bot) {
        render(shown, "", lines);
      } else if (message.successful_payment) {
        // The user's own texts are on their screen already; a payment is Telegram's doing.
        const auto& payment = *message.successful_payment;
        lines.push_back(fmt::format("{}: paid {}", user_name_,
                                    stars(payment.total_amount, payment.currency)));
      }
    } else if (!same_content(it->second.message, message)) {
      it->second.message = message;
      if (message.sender == emulator::Sender::bot) render(it->second, " (edited)", lines);
    }
  }
  return lines;
}

void ChatView::record_sent(emulator::Message message) {
  const std::int64_t id = message.message_id;
  // A look at the chat may have come first, and may even have seen it go.
  if (seen_.insert(id).second) shown_[id] = Shown{std::move(message), {}};
}

void ChatView::render(Shown& shown, const char* mark, std::vector<std::string>& lines) {
  const std::vector<std::string> text = body(shown.message);
  lines.push_back(fmt::format("{}{}: {}", kBotPrefix, mark, text.front()));
  for (std::size_t i = 1; i < text.size(); ++i) lines.push_back(fmt::format("{}{}", kIndent, text[i]));
  if (!shown.message.keyboard) return;

  std::optional<int> pay_number;
  for (const auto& row : *shown.message.keyboard) {
    std::string line(kIndent);
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int number = take_number();
      shown.numbers.push_back(number);
      buttons_[number] = NumberedButton{shown.message.message_id, row[i]};
      if (row[i].pay && !pay_number) pay_number = number;
      if (i > 0) line += "   ";
      line += fmt::format("[{}] {}", number, button_label(row[i]));
    }
    lines.push_back(std::move(line));
  }
  if (pay_number) {
    lines.push_back(fmt::format("{}(type {} or pay to pay it)", kIndent, *pay_number));
  }
}

void ChatView::release_numbers(Shown& shown) {
  for (const int number : shown.numbers) buttons_.erase(number);
  shown.numbers.clear();
}

int ChatView::take_number() {
  int number = 1;
  while (buttons_.contains(number)) ++number;
  return number;
}

std::optional<NumberedButton> ChatView::button(int number) const {
  const auto it = buttons_.find(number);
  if (it == buttons_.end()) return std::nullopt;
  return it->second;
}

std::optional<emulator::Message> ChatView::latest_invoice() const {
  for (auto it = shown_.rbegin(); it != shown_.rend(); ++it) {
    if (it->second.message.invoice) return it->second.message;
  }
  return std::nullopt;
}

// --- Settings

namespace {

// The file as the user named it; a PostgreSQL URL is not shown, it may carry a password.
std::string database_name(const Settings& settings) {
  const auto url = host::DatabaseUrl::parse(settings.database_url);
  return url.engine == host::DatabaseUrl::Engine::sqlite ? url.target : url.description();
}

}  // namespace

Settings load_sandbox_settings(const std::optional<std::filesystem::path>& file,
                               const Environment& environment) {
  Settings settings = load_settings(file, environment);
  const auto variable = environment("DATABASE_URL");
  bool named = variable && !variable->empty();
  // load_settings has read the file without complaint, so it parses.
  if (!named && file) named = toml::parse_file(file->string()).contains("database_url");
  if (!named) settings.database_url = std::string("sqlite:") + kSandboxDatabase;
  return settings;
}

namespace {

// The terminal, written by the chat's watcher and by the commands, one whole block at a time.
class Terminal {
public:
  explicit Terminal(std::ostream& out) : out_(out) {}

  void print(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    const std::lock_guard lock(mutex_);
    for (const auto& line : lines) out_ << line << '\n';
    out_.flush();  // a pipe shows nothing otherwise
  }
  void print(std::string line) { print(std::vector<std::string>{std::move(line)}); }

private:
  std::mutex mutex_;
  std::ostream& out_;
};

// The user's chat on the terminal: what the emulator has, printed as it changes.
class ChatScreen {
public:
  ChatScreen(emulator::Emulator& emulator, Terminal& terminal, const SandboxOptions& options)
      : emulator_(emulator), terminal_(terminal), chat_id_(options.user_id),
        view_(options.user_name) {}

  // Prints what changed since the last call, and the bot's answers to pressed buttons that
  // carry a text.
  // The commands refresh too; the lock spans the look at the chat, so that an older look
  // never lands after a newer one.
  void refresh() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> lines = view_.update(emulator_.messages(chat_id_));
    for (auto it = pending_answers_.begin(); it != pending_answers_.end();) {
      const auto answer = emulator_.callback_answer(*it);
      if (!answer) {
        ++it;
        continue;
      }
      if (answer->text) {
        lines.push_back(fmt::format("{} ({}): {}", kBotPrefix,
                                    answer->show_alert ? "alert" : "notice", *answer->text));
      }
      it = pending_answers_.erase(it);
    }
    terminal_.print(lines);
  }

  void record_sent(std::int64_t message_id, const std::string& text) {
    emulator::Message message{.message_id = message_id, .chat_id = chat_id_,
                              .sender = emulator::Sender::user};
    message.text = text;
    message.sent_text = text;
    const std::lock_guard lock(mutex_);
    view_.record_sent(std::move(message));
  }

  void expect_answer(std::string query_id) {
    const std::lock_guard lock(mutex_);
    pending_answers_.push_back(std::move(query_id));
  }

  std::optional<NumberedButton> button(int number) const {
    const std::lock_guard lock(mutex_);
    return view_.button(number);
  }

  std::optional<emulator::Message> latest_invoice() const {
    const std::lock_guard lock(mutex_);
    return view_.latest_invoice();
  }

private:
  emulator::Emulator& emulator_;
  Terminal& terminal_;
  std::int64_t chat_id_;
  mutable std::mutex mutex_;
  ChatView view_;
  std::vector<std::string> pending_answers_;
};

// run_bot on a thread of its own. It is stopped as in production, by SIGTERM, which run_bot
// handles once it has started.
class BotThread {
public:
  explicit BotThread(Settings settings)
      : thread_([this, settings = std::move(settings)] { run(settings); }) {}
  ~BotThread() { stop(); }
  BotThread(const BotThread&) = delete;
  BotThread& operator=(const BotThread&) = delete;

  [[nodiscard]] bool finished() const { return finished_.load(); }

  // Call only once the bot has started: before run_bot installs its handler, SIGTERM would
  // end the whole process. After run_bot returns the default action is back, hence the check.
  void stop() {
    if (!thread_.joinable()) return;
    if (!finished_.load()) std::raise(SIGTERM);
    thread_.join();
  }

  // Valid once finished.
  [[nodiscard]] int exit_code() const { return exit_code_; }
  [[nodiscard]] const std::string& failure() const { return failure_; }

private:
  void run(const Settings& settings) {
    try {
      exit_code_ = run_bot(settings);
    } catch (const std::exception& error) {
      failure_ = error.what();
      exit_code_ = kExitFailure;
    } catch (...) {
      // Nothing may leave a thread's function; whatever this was, the bot is gone.
      failure_ = "the bot ended on an exception of unknown type";
      exit_code_ = kExitFailure;
    }
    finished_.store(true);
  }

  std::atomic<bool> finished_{false};
  int exit_code_ = kExitFailure;
  std::string failure_;
  std::thread thread_;  // last: it starts at once and uses the members above
};

// Lines of standard input, waited for a little at a time so that the bot stopping on its own
// (Ctrl-C reaches it as SIGINT) is noticed while nobody types.
class InputLines {
public:
  enum class Status { line, idle, end };

  Status next(std::string& line, std::chrono::milliseconds wait) {
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return Status::line;
      }
      if (closed_) {
        if (buffer_.empty()) return Status::end;
        line = std::exchange(buffer_, {});  // a last line without its line end
        return Status::line;
      }
      pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&input, 1, static_cast<int>(wait.count()));
      if (ready < 0 && errno == EINTR) return Status::idle;
      if (ready == 0) return Status::idle;
      char chunk[4096];
      const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) return Status::idle;
      if (got <= 0) {
        closed_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }

private:
  std::string buffer_;
  bool closed_ = false;
};

std::vector<std::string> help_lines() {
  return {
      "Commands:",
      "  TEXT      send TEXT to the bot as your message (/start included)",
      "  N         press the button numbered [N]",
      "  'TEXT     send TEXT as it is, even a number or one of these words",
      "  pay       pay the newest invoice (pre-checkout, then the payment, as in Telegram)",
      "  balance   your balance in the bot's database",
      "  help      this list",
      "  quit      stop the sandbox (end of input, Ctrl-D, too)",
  };
}

// The person's side of the chat: one typed line at a time.
class Commands {
public:
  Commands(emulator::Emulator& emulator, Terminal& terminal, ChatScreen& screen,
           const Settings& settings, const SandboxOptions& options)
      : emulator_(emulator), terminal_(terminal), screen_(screen), settings_(settings),
        options_(options) {}

  // False for quit.
  bool handle(std::string_view typed) {
    const std::string line = trimmed(typed);
    if (line.empty()) return true;
    if (line.front() == '\'') {
      const std::string text = trimmed(std::string_view(line).substr(1));
      if (!text.empty()) send_text(text);
      return true;
    }
    if (line == "quit" || line == "exit") return false;
    if (line == "help") {
      terminal_.print(help_lines());
    } else if (line == "balance") {
      show_balance();
    } else if (line == "pay") {
      pay_newest_invoice();
    } else if (const auto number = button_number(line)) {
      press(*number);
    } else {
      send_text(line);
    }
    return true;
  }

  void send_text(const std::string& text) {
    try {
      screen_.record_sent(emulator_.send_text(options_.user_id, text), text);
    } catch (const std::invalid_argument& refused) {
      terminal_.print(fmt::format("Not sent: {}.", refused.what()));
    }
  }

private:
  // A number that names a button on screen; any other number is text (an amount, say).
  std::optional<NumberedButton> button_number(const std::string& line) const {
    if (line.size() > 6 || line.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    screen_.refresh();  // the numbers as the chat has them now, not as last printed
    return screen_.button(std::stoi(line));
  }

  void press(const NumberedButton& numbered) {
    const emulator::InlineButton& button = numbered.button;
    if (button.pay) {
      pay(numbered.message_id);
      return;
    }
    if (button.url) {
      terminal_.print(fmt::format("This button opens {} (outside the sandbox).", *button.url));
      return;
    }
    if (!button.callback_data) {
      terminal_.print(fmt::format("The sandbox cannot press a {} button.", button.kind));
      return;
    }
    terminal_.print(fmt::format("{}: [{}]", options_.user_name, button.text));
    try {
      screen_.expect_answer(
          emulator_.press_button(options_.user_id, numbered.message_id, *button.callback_data));
    } catch (const std::invalid_argument& gone) {
      terminal_.print(fmt::format("That button is gone: {}.", gone.what()));
    }
  }

  void pay_newest_invoice() {
    const auto invoice = screen_.latest_invoice();
    if (!invoice) {
      terminal_.print("There is no invoice to pay.");
      return;
    }
    pay(invoice->message_id);
  }

  void pay(std::int64_t message_id) {
    const auto message = emulator_.message(options_.user_id, message_id);
    if (message && message->invoice) {
      terminal_.print(fmt::format("{}: paying «{}», {}", options_.user_name, message->invoice->title,
                                  stars(message->invoice->total_amount, message->invoice->currency)));
    }
    emulator::PaymentResult result;
    try {
      result = emulator_.pay_invoice(options_.user_id, message_id);
    } catch (const std::invalid_argument& refused) {
      terminal_.print(fmt::format("Cannot pay: {}.", refused.what()));
      return;
    }
    if (!result.answered) {
      terminal_.print(fmt::format("Pre-checkout: the bot did not answer in time; nothing was paid{}.",
                                  result.error.empty() ? "" : " (" + result.error + ")"));
    } else if (!result.ok) {
      terminal_.print(
          fmt::format("Pre-checkout: declined by the bot ({}); nothing was paid.", result.error));
    } else {
      terminal_.print(fmt::format("Pre-checkout: confirmed by the bot; the payment was sent (charge {}).",
                                  result.telegram_payment_charge_id.value_or("?")));
    }
  }

  void show_balance() {
    std::ostringstream out;
    std::ostringstream err;
    try {
      if (print_balance(settings_, options_.user_id, out, err) == kExitOk) {
        terminal_.print(fmt::format("Balance: {} ₽", trimmed(out.str())));
      } else {
        terminal_.print(fmt::format("Balance: none yet ({}).", trimmed(err.str())));
      }
    } catch (const std::exception& error) {
      terminal_.print(fmt::format("Balance: cannot read the database: {}.", error.what()));
    }
  }

  emulator::Emulator& emulator_;
  Terminal& terminal_;
  ChatScreen& screen_;
  const Settings& settings_;
  const SandboxOptions& options_;
};

// Until the bot polls, or stops trying; the emulator's waits wake on its own changes only, so
// the thread's end is looked at between short ones.
bool wait_until_polling(const emulator::Emulator& emulator, const BotThread& bot,
                        std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto polling = [&] { return !emulator.requests("getUpdates").empty(); };
  while (std::chrono::steady_clock::now() < deadline && !bot.finished()) {
    if (emulator.wait_for(polling, std::chrono::milliseconds(100))) return true;
  }
  return false;
}

}  // namespace

int run_sandbox(Settings settings, const SandboxOptions& options) {
  configure_file_logging(settings.log_level, options.log_file);

  emulator::EmulatorOptions emulator_options;
  emulator_options.token = kSandboxToken;
  emulator_options.bot_first_name = "Stars Sandbox Bot";
  emulator_options.bot_username = "stars_sandbox_bot";
  // Each session's update ids come after the last session's, as Telegram's would: the bot keeps
  // the ids it has handled in sandbox.db.
  emulator_options.first_update_id =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  emulator::Emulator emulator(std::move(emulator_options));
  emulator.start();
  emulator::User user{.id = options.user_id, .first_name = options.user_name,
                      .username = "sandbox_user", .language_code = "ru"};
  emulator.add_user(std::move(user));

  settings.bot_token = kSandboxToken;
  settings.bot_api_url = emulator.base_url();
  // The emulator is the bot's whole world; a webhook would point out of it.
  settings.webhook_url.reset();

  Terminal terminal(std::cout);
  std::vector<std::string> banner{
      "stars-bot sandbox: the bot runs here against a Bot API emulator in this process.",
      "No real Telegram and no real Stars: nothing leaves this machine, nothing is charged.",
      fmt::format("You are user {} «{}». Database: {}; bot log: {}.", options.user_id,
                  options.user_name, database_name(settings), options.log_file.string()),
  };
  for (auto& line : help_lines()) banner.push_back(std::move(line));
  terminal.print(banner);

  ChatScreen screen(emulator, terminal, options);
  BotThread bot(settings);
  if (!wait_until_polling(emulator, bot, options.start_timeout)) {
    const std::string reason = !bot.finished() ? "it has not polled for updates yet"
                               : !bot.failure().empty() ? bot.failure()
                                                        : fmt::format("exit code {}", bot.exit_code());
    terminal.print(fmt::format("The bot did not start ({}); see {}.", reason, options.log_file.string()));
    bot.stop();
    emulator.stop();
    return bot.exit_code() == kExitOk ? kExitFailure : bot.exit_code();
  }

  std::jthread watcher([&](const std::stop_token& stop) {
    try {
      while (!stop.stop_requested()) {
        emulator.wait_for(
            [&] {
              screen.refresh();
              return stop.stop_requested();
            },
            std::chrono::milliseconds(250));
      }
    } catch (const std::exception& error) {
      terminal.print(fmt::format("The chat view stopped: {}", error.what()));
    }
  });

  Commands commands(emulator, terminal, screen, settings, options);
  terminal.print(fmt::format("{}: /start", options.user_name));
  commands.send_text("/start");

  InputLines input;
  std::string line;
  for (;;) {
    if (bot.finished()) {
      terminal.print(fmt::format("The bot stopped (exit code {}{}); see {}.", bot.exit_code(),
                                 bot.failure().empty() ? "" : ": " + bot.failure(),
                                 options.log_file.string()));
      break;
    }
    const InputLines::Status status = input.next(line, std::chrono::milliseconds(200));
    if (status == InputLines::Status::idle) continue;
    if (status == InputLines::Status::end || !commands.handle(line)) break;
  }

  terminal.print("Stopping the bot…");
  bot.stop();
  watcher.request_stop();
  watcher.join();
  screen.refresh();  // what the bot sent while stopping
  emulator.stop();
  terminal.print("Sandbox stopped.");
  return bot.exit_code();
}

}  // namespace app
