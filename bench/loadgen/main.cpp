// stars-loadgen: many users topping up at once against the real stars-bot process. The Bot API
// emulator runs in this process on loopback (HTTP, or HTTPS with --tls); the bot runs as a child
// with a SQLite file in a temp directory. At the end: throughput, answer times, the bot's CPU
// and memory, and whether the database credited every payment exactly once. The held-chats
// scenario instead measures how long a user waits while many other chats are held.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/host_screens.hpp"
#include "child_process.hpp"
#include "emulator/emulator.hpp"
#include "held_chats.hpp"
#include "host/texts.hpp"
#include "load_driver.hpp"
#include "process_usage.hpp"
#include "report.hpp"
#include "stored_state.hpp"

namespace {

constexpr std::chrono::seconds kBotStartTimeout{10};
constexpr std::chrono::seconds kBotStopTimeout{10};
constexpr std::chrono::milliseconds kBotExitCheckInterval{50};
constexpr std::size_t kFailuresShown = 10;
constexpr std::size_t kLogLinesShown = 30;

constexpr std::string_view kTopUps = "topups";
constexpr std::string_view kHeldChats = "held-chats";

struct CommandLine {
  std::string scenario = std::string(kTopUps);
  int users = 50;
  int top_ups = 5;
  int held_chats = 150;
  int hold_ms = 6'000;
  int latency_ms = 0;
  bool short_run = false;
  bool tls = false;  // HTTPS between the bot and the emulator
  std::string bot_path = STARS_BOT_PATH;
  int answer_timeout_ms = 10'000;
  std::string log_level = "info";
  std::optional<int> bot_api_max_connections;  // none: the bot's default
  int stored_users = 0;  // other users' state in the database before the bot starts
};

// What the users look for: the host's button labels and the module's defaults, which the bot
// shows since it runs without a settings file.
loadgen::ScreenLabels default_screen_labels() {
  loadgen::ScreenLabels labels;
  labels.start_command = app::kStartCommand;
  labels.top_up = app::kTopUpButton;
  labels.stars_method = app::kStarsMethodButton;
  labels.custom_amount = host::Buttons{}.CUSTOM_AMOUNT;
  for (const auto& option : host::Texts{}.PAYMENT_OPTIONS) {
    std::int64_t amount = 0;
    if (const auto* number = std::get_if<std::int64_t>(&option.callback_data)) {
      amount = *number;
    } else {
      // "amount|500"
      const std::string& data = std::get<std::string>(option.callback_data);
      const auto digits = data.substr(data.rfind('|') + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), amount);
    }
    if (amount > 0) labels.presets.push_back({option.text, amount});
  }
  return labels;
}

std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0 && lines <= count; --start) {
    if (text[start - 1] == '\n') ++lines;
  }
  return text.substr(start == 0 ? 0 : start + 1);
}

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

struct CreditCheck {
  int users_checked = 0;
  int users_short = 0;  // credited less than they paid
  int users_over = 0;   // credited more than they paid
};

// Compares each user's balance in the database with what they paid, as an operator would,
// with `stars-bot balance`.
CreditCheck check_credits(const loadgen::LoadResult& result, const std::string& bot_path,
                          const std::vector<std::string>& environment,
                          const std::filesystem::path& directory) {
  CreditCheck check;
  for (const auto& user : result.users) {
    const e2e::CommandResult balance = e2e::run_command(
        {bot_path, "balance", std::to_string(user.user_id)}, environment, directory);
    std::optional<std::int64_t> credited;
    if (balance.exit_code == 0) {
      std::string text = balance.out;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      credited = loadgen::parse_balance_minor(text);
    } else if (user.paid_total == 0) {
      credited = 0;  // never stored, and nothing to credit
    }
    ++check.users_checked;
    const std::int64_t paid = user.paid_total * 100;
    if (!credited) {
      ++check.users_short;
      std::cout << "  user " << user.user_id << ": paid " << loadgen::format_minor(paid)
                << ", balance unreadable (exit " << balance.exit_code << "): " << balance.err;
      continue;
    }
    if (*credited < paid) {
      ++check.users_short;
      std::cout << "  user " << user.user_id << ": paid " << loadgen::format_minor(paid)
                << ", balance " << loadgen::format_minor(*credited) << ": "
                << loadgen::format_minor(paid - *credited) << " MISSING\n";
    } else if (*credited > paid) {
      ++check.users_over;
      std::cout << "  user " << user.user_id << ": paid " << loadgen::format_minor(paid)
                << ", balance " << loadgen::format_minor(*credited) << ": "
                << loadgen::format_minor(*credited - paid) << " DUPLICATED\n";
    }
  }
  return check;
}

emulator::Emulator& started(emulator::Emulator& emulator) {
  emulator.start();
  return emulator;
}

// The bot under load: a temp directory with its database and log, the emulator in this process
// and the bot as a child polling it. Members in this order, so that the stored users' state is
// in the database (and the emulator's update ids follow its inbox) before the bot starts, the
// bot is killed (should it still run) before the emulator goes, and the directory is removed
// last.
class BotUnderLoad {
public:
  explicit BotUnderLoad(const CommandLine& command_line)
      : stored_(loadgen::write_stored_state(database_path(directory_.path()),
                                            stored_state_options(command_line))),
        emulator_(emulator_options(command_line, stored_)),
        environment_(bot_environment(command_line, started(emulator_), directory_.path())),
        bot_({command_line.bot_path, "run"}, environment_, directory_.path() / "bot.out",
             directory_.path() / "bot.log") {}

  // False, with the end of the bot's log written out, when the bot did not start polling.
  bool wait_until_polling() {
    // The bot's exit changes nothing in the emulator, so the wait is cut into short ones.
    const auto deadline = std::chrono::steady_clock::now() + kBotStartTimeout;
    bool polling = false;
    while (!polling && bot_.running() && std::chrono::steady_clock::now() < deadline) {
      polling = emulator_.wait_for([&] { return !emulator_.requests("getUpdates").empty(); },
                                   kBotExitCheckInterval);
    }
    if (polling && bot_.running()) return true;
    std::cerr << "stars-loadgen: the bot did not start polling\n--- bot log ---\n" << log_tail();
    return false;
  }

  // Stops the bot with SIGTERM; true when it exited with 0 in time, else says what happened.
  bool stop() {
    bot_.send_signal(SIGTERM);
    const std::optional<int> exit_code = bot_.wait_exit(kBotStopTimeout);
    emulator_.stop();
    if (exit_code == 0) return true;
    std::cout << "the bot "
              << (exit_code ? "exited with " + std::to_string(*exit_code)
                            : std::string("did not stop on SIGTERM"))
              << '\n';
    return false;
  }

  emulator::Emulator& emulator() { return emulator_; }
  e2e::ChildProcess& bot() { return bot_; }
  [[nodiscard]] const std::vector<std::string>& environment() const { return environment_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_.path(); }
  [[nodiscard]] const loadgen::StoredState& stored() const { return stored_; }
  [[nodiscard]] std::string log_tail() const {
    return last_lines(e2e::read_file(directory_.path() / "bot.log"), kLogLinesShown);
  }

private:
  static std::filesystem::path database_path(const std::filesystem::path& directory) {
    return directory / "stars.db";
  }

  static loadgen::StoredStateOptions stored_state_options(const CommandLine& command_line) {
    loadgen::StoredStateOptions options;
    options.users = command_line.stored_users;
    options.bot_id = emulator::EmulatorOptions{}.bot_user_id;
    return options;
  }

  static emulator::EmulatorOptions emulator_options(const CommandLine& command_line,
                                                    const loadgen::StoredState& stored) {
    emulator::EmulatorOptions options;
    options.first_update_id = stored.last_update_id + 1;
    options.latency = std::chrono::milliseconds(command_line.latency_ms);
    if (command_line.tls) options.tls.emplace();  // a throw-away certificate
    return options;
  }

  static std::vector<std::string> bot_environment(const CommandLine& command_line,
                                                  const emulator::Emulator& emulator,
                                                  const std::filesystem::path& directory) {
    std::vector<std::string> environment{
        "BOT_TOKEN=" + emulator.options().token, "BOT_API_URL=" + emulator.base_url(),
        "DATABASE_URL=sqlite:" + database_path(directory).string(),
        "LOG_LEVEL=" + command_line.log_level};
    if (command_line.bot_api_max_connections) {
      environment.push_back("BOT_API_MAX_CONNECTIONS=" +
                            std::to_string(*command_line.bot_api_max_connections));
    }
    if (command_line.tls) {
      // The bot is told to trust the emulator's certificate, as an operator would trust a
      // local Bot API server's.
      const auto ca_file = directory / "bot-api-ca.pem";
      std::ofstream(ca_file) << emulator.certificate_pem();
      environment.push_back("BOT_API_CA_FILE=" + ca_file.string());
    }
    return environment;
  }

  const e2e::TempDirectory directory_;
  const loadgen::StoredState stored_;
  emulator::Emulator emulator_;
  const std::vector<std::string> environment_;
  e2e::ChildProcess bot_;
};

// What the bot's Bot API client made of the load: calls, and connections it opened for them.
struct Traffic {
  std::size_t connections = 0;
  std::size_t calls = 0;

  static Traffic of(const emulator::Emulator& emulator) {
    return {emulator.connections_accepted(), emulator.requests_received()};
  }
  Traffic operator-(const Traffic& before) const {
    return {connections - before.connections, calls - before.calls};
  }
};

// The rows every scenario ends with: the emulated network, what fetching updates cost, and the
// connections opened for the calls during the load (the bot's start-up left out).
void add_network_rows(std::vector<loadgen::ReportRow>& rows, const CommandLine& command_line,
                      const emulator::DeliveryStats& deliveries, const Traffic& traffic) {
  rows.push_back({"transport", command_line.tls ? "https" : "http"});
  rows.push_back({"round trip (emulated)", std::to_string(command_line.latency_ms) + " ms"});
  rows.push_back({"updates fetched per update",
                  deliveries.updates == 0
                      ? std::string("-")
                      : fixed(static_cast<double>(deliveries.deliveries) /
                                  static_cast<double>(deliveries.updates),
                              2)});
  rows.push_back({"getUpdates hand-outs / distinct updates",
                  std::to_string(deliveries.deliveries) + " / " +
                      std::to_string(deliveries.updates)});
  rows.push_back({"Bot API calls", std::to_string(traffic.calls)});
  rows.push_back({"connections the emulator accepted", std::to_string(traffic.connections)});
  rows.push_back({"new connections per 100 calls",
                  traffic.calls == 0 ? std::string("-")
                                     : fixed(100.0 * static_cast<double>(traffic.connections) /
                                                 static_cast<double>(traffic.calls),
                                             2)});
}

int run_top_ups(const CommandLine& command_line) {
  const loadgen::ScreenLabels labels = default_screen_labels();
  loadgen::LoadOptions load;
  load.users = command_line.short_run ? 4 : command_line.users;
  load.top_ups_per_user = command_line.short_run ? 2 : command_line.top_ups;
  load.answer_timeout = std::chrono::milliseconds(command_line.answer_timeout_ms);

  BotUnderLoad run(command_line);
  emulator::Emulator& emulator = run.emulator();
  std::cout << "stars-loadgen: " << load.users << " users × " << load.top_ups_per_user
            << " top-ups against " << command_line.bot_path << " (emulator at "
            << emulator.base_url() << ", round trip " << command_line.latency_ms << " ms)\n";
  if (run.stored().users > 0) {
    std::cout << "stars-loadgen: " << run.stored().users << " stored users ("
              << run.stored().last_update_id << " handled updates) written in "
              << fixed(std::chrono::duration<double>(run.stored().write_time).count(), 2)
              << " s\n";
  }
  if (!run.wait_until_polling()) return 1;
  e2e::ChildProcess& bot = run.bot();

  const auto usage_before = loadgen::read_process_usage(bot.pid());
  const double own_cpu_before = loadgen::own_cpu_seconds();
  const Traffic traffic_before = Traffic::of(emulator);
  const loadgen::LoadResult result =
      loadgen::drive_users(emulator, labels, load, [&] { return bot.running(); });
  const double own_cpu = loadgen::own_cpu_seconds() - own_cpu_before;
  const auto usage_after = loadgen::read_process_usage(bot.pid());
  const emulator::DeliveryStats deliveries = emulator.delivery_stats();
  const Traffic traffic = Traffic::of(emulator) - traffic_before;

  int completed = 0;
  std::vector<const loadgen::UserOutcome*> failed;
  for (const auto& user : result.users) {
    completed += user.completed_top_ups;
    if (!user.failure.empty()) failed.push_back(&user);
  }
  const double wall_seconds = std::chrono::duration<double>(result.wall_time).count();
  const int planned = load.users * load.top_ups_per_user;
  std::vector<loadgen::ReportRow> rows = {
      {"stored users before the load", std::to_string(run.stored().users)},
      {"top-ups completed", std::to_string(completed) + " / " + std::to_string(planned)},
      {"wall time", fixed(wall_seconds, 2) + " s"},
      {"top-ups per second", fixed(wall_seconds > 0 ? completed / wall_seconds : 0, 1)},
      {"answer to a press or text, p50",
       loadgen::format_milliseconds(loadgen::percentile(result.answer_latencies, 0.50))},
      {"answer to a press or text, p99",
       loadgen::format_milliseconds(loadgen::percentile(result.answer_latencies, 0.99))},
      {"pre-checkout answer, p50",
       loadgen::format_milliseconds(loadgen::percentile(result.pre_checkout_latencies, 0.50))},
      {"pre-checkout answer, p99",
       loadgen::format_milliseconds(loadgen::percentile(result.pre_checkout_latencies, 0.99))},
      {"payment to notice, p50",
       loadgen::format_milliseconds(loadgen::percentile(result.notice_latencies, 0.50))},
      {"payment to notice, p99",
       loadgen::format_milliseconds(loadgen::percentile(result.notice_latencies, 0.99))},
  };
  if (usage_before && usage_after) {
    const double cpu_seconds = usage_after->cpu_seconds - usage_before->cpu_seconds;
    rows.push_back({"bot CPU during the load (user+sys)", fixed(cpu_seconds, 2) + " s"});
    if (completed > 0) {
      const auto per_top_up = [&](double seconds) { return fixed(seconds * 1000 / completed, 2); };
      rows.push_back({"bot CPU per top-up", per_top_up(cpu_seconds) + " ms"});
      rows.push_back(
          {"bot CPU per top-up, user / system",
           per_top_up(usage_after->user_seconds - usage_before->user_seconds) + " / " +
               per_top_up(usage_after->system_seconds - usage_before->system_seconds) + " ms"});
    }
  }
  if (usage_after && usage_after->peak_memory_kib) {
    rows.push_back({"bot peak memory (VmHWM)",
                    fixed(static_cast<double>(*usage_after->peak_memory_kib) / 1024, 1) + " MiB"});
  }
  rows.push_back({"stars-loadgen CPU (emulator and users)", fixed(own_cpu, 2) + " s"});
  rows.push_back({"one look at the waiting chats, mean",
                  loadgen::format_milliseconds(result.mean_look_milliseconds)});
  add_network_rows(rows, command_line, deliveries, traffic);
  loadgen::print_table(std::cout, rows);

  for (std::size_t i = 0; i < std::min(failed.size(), kFailuresShown); ++i) {
    std::cout << "  FAILED user " << failed[i]->user_id << " (" << failed[i]->completed_top_ups
              << " of " << load.top_ups_per_user << " top-ups done): " << failed[i]->failure
              << '\n';
  }
  if (failed.size() > kFailuresShown) {
    std::cout << "  ... and " << failed.size() - kFailuresShown << " more users failed\n";
  }

  const CreditCheck credits =
      check_credits(result, command_line.bot_path, run.environment(), run.directory());
  std::cout << "credits: " << credits.users_checked << " balances checked, " << credits.users_short
            << " with credit missing, " << credits.users_over << " with credit duplicated\n";

  const bool stopped = run.stop();
  const bool healthy = failed.empty() && credits.users_short == 0 && stopped;
  if (!healthy) std::cout << "--- the end of the bot's log ---\n" << run.log_tail();
  return healthy ? 0 : 1;
}

int run_held_chats(const CommandLine& command_line) {
  const loadgen::ScreenLabels labels = default_screen_labels();
  loadgen::HeldChatsOptions scenario;
  scenario.held_chats = command_line.short_run ? 8 : command_line.held_chats;
  scenario.hold = std::chrono::milliseconds(command_line.short_run ? 1'000 : command_line.hold_ms);
  scenario.answer_timeout = std::chrono::milliseconds(command_line.answer_timeout_ms);

  BotUnderLoad run(command_line);
  emulator::Emulator& emulator = run.emulator();
  std::cout << "stars-loadgen: " << scenario.held_chats << " chats held " << scenario.hold.count()
            << " ms each, then one more user, against " << command_line.bot_path
            << " (emulator at " << emulator.base_url() << ", round trip "
            << command_line.latency_ms << " ms)\n";
  if (!run.wait_until_polling()) return 1;

  e2e::ChildProcess& bot = run.bot();
  const Traffic traffic_before = Traffic::of(emulator);
  const loadgen::HeldChatsResult result =
      loadgen::run_held_chats(emulator, labels, scenario, [&] { return bot.running(); });
  const emulator::DeliveryStats deliveries = emulator.delivery_stats();
  const Traffic traffic = Traffic::of(emulator) - traffic_before;

  std::vector<loadgen::ReportRow> rows = {
      {"held chats × hold",
       std::to_string(scenario.held_chats) + " × " + std::to_string(scenario.hold.count()) + " ms"},
      {"outside user: /start to answer",
       loadgen::format_milliseconds(result.outside_wait_milliseconds)},
      {"held users answered", std::to_string(result.held_wait_milliseconds.size()) + " / " +
                                  std::to_string(scenario.held_chats)},
      {"held users: press to the menu, p50",
       loadgen::format_milliseconds(loadgen::percentile(result.held_wait_milliseconds, 0.50))},
      {"held users: press to the menu, max",
       loadgen::format_milliseconds(loadgen::percentile(result.held_wait_milliseconds, 1.0))},
  };
  add_network_rows(rows, command_line, deliveries, traffic);
  loadgen::print_table(std::cout, rows);
  if (!result.failure.empty()) std::cout << "  FAILED: " << result.failure << '\n';

  const bool stopped = run.stop();
  const bool healthy = result.failure.empty() && stopped;
  if (!healthy) std::cout << "--- the end of the bot's log ---\n" << run.log_tail();
  return healthy ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine command_line;
  CLI::App cli{
      "stars-loadgen: simulated users top up their balances with Telegram Stars, all at\n"
      "once, against the real stars-bot process and an emulated Bot API on loopback.\n"
      "Prints throughput, answer times and the bot's CPU and memory, then checks every\n"
      "user's balance in the database. Exits 1 when a top-up failed or a credit is missing.\n"
      "--scenario held-chats instead has many users open the top-up menu while their chats\n"
      "are held, and times the answer to one more user whose chat is not.",
      "stars-loadgen"};
  cli.add_option("--scenario", command_line.scenario, "What the users do")
      ->check(CLI::IsMember({std::string(kTopUps), std::string(kHeldChats)}))
      ->capture_default_str();
  auto* users = cli.add_option("--users", command_line.users, "Simulated users, all at once")
                    ->check(CLI::Range(1, 10'000))
                    ->capture_default_str();
  auto* top_ups = cli.add_option("--topups", command_line.top_ups, "Complete top-ups per user")
                      ->check(CLI::Range(1, 10'000))
                      ->capture_default_str();
  auto* held_chats =
      cli.add_option("--held-chats", command_line.held_chats,
                     "held-chats: the users whose chats are held")
          ->check(CLI::Range(1, 10'000))
          ->capture_default_str();
  auto* hold = cli.add_option("--hold-ms", command_line.hold_ms,
                              "held-chats: how long each call to a held chat is held")
                   ->check(CLI::Range(0, 600'000))
                   ->capture_default_str();
  cli.add_option("--latency-ms", command_line.latency_ms,
                 "The emulated network's round trip, paid by every Bot API call")
      ->check(CLI::Range(0, 60'000))
      ->capture_default_str();
  cli.add_flag("--tls", command_line.tls,
               "The emulator serves HTTPS with a throw-away certificate, which the bot trusts "
               "through BOT_API_CA_FILE");
  cli.add_flag("--short", command_line.short_run,
               "A tiny load for CI: 4 users × 2 top-ups, or 8 chats held 1000 ms")
      ->excludes(users)
      ->excludes(top_ups)
      ->excludes(held_chats)
      ->excludes(hold);
  cli.add_option("--bot", command_line.bot_path, "The stars-bot program")
      ->check(CLI::ExistingFile)
      ->capture_default_str();
  cli.add_option("--answer-timeout-ms", command_line.answer_timeout_ms,
                 "How long a user waits for one answer of the bot")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cli.add_option("--bot-api-max-connections", command_line.bot_api_max_connections,
                 "The bot's BOT_API_MAX_CONNECTIONS (unset: its default)")
      ->check(CLI::Range(1, 10'000));
  cli.add_option("--stored-users", command_line.stored_users,
                 "Other users' state written into the bot's database before it starts (a "
                 "balance, 3 paid top-ups, a conversation and 5 handled updates each), to see "
                 "whether the cost of a top-up grows with what the database holds")
      ->check(CLI::Range(0, 1'000'000))
      ->capture_default_str();
  cli.add_option("--log-level", command_line.log_level, "The bot's LOG_LEVEL")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}))
      ->capture_default_str();
  CLI11_PARSE(cli, argc, argv);
  const bool held_scenario = command_line.scenario == kHeldChats;
  const auto given = [](const CLI::Option* option) { return option->count() > 0; };
  if (held_scenario ? given(users) || given(top_ups) : given(held_chats) || given(hold)) {
    std::cerr << "stars-loadgen: " << (held_scenario ? "--users and --topups" : "--held-chats and --hold-ms")
              << " do not go with --scenario " << command_line.scenario << '\n';
    return 2;
  }

  try {
    return held_scenario ? run_held_chats(command_line) : run_top_ups(command_line);
  } catch (const std::exception& error) {
    std::cerr << "stars-loadgen: " << error.what() << '\n';
    return 1;
  }
}
