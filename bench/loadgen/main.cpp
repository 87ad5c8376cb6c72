// stars-loadgen: many users topping up at once against the real stars-bot process. The Bot API
// emulator runs in this process on loopback (HTTP, or HTTPS with --tls); the bot runs as a child
// with a SQLite file in a temp directory, or, with --replicas N, as N webhook processes behind
// nginx on a scratch PostgreSQL database. At the end: throughput, answer times, the bots' CPU
// and memory, and whether the database credited every payment exactly once. The held-chats
// scenario instead measures how long a user waits while many other chats are held.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/host_screens.hpp"
#include "bots_under_load.hpp"
#include "child_process.hpp"
#include "emulator/emulator.hpp"
#include "held_chats.hpp"
#include "host/texts.hpp"
#include "load_driver.hpp"
#include "process_usage.hpp"
#include "report.hpp"
#include "stored_state.hpp"
#include "top_up_floor.hpp"

namespace {

constexpr std::size_t kFailuresShown = 10;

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
  // Set: that many processes in webhook mode behind nginx, on PostgreSQL; unset: one process
  // polling, on SQLite.
  std::optional<int> replicas;
  std::string postgres_url;  // the server for the fleet's scratch database
  std::optional<std::string> redis_url;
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

std::string fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// "" when the variable is unset.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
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
                  deliveries.updates == 0 ? std::string("-")
                                          : fixed(static_cast<double>(deliveries.deliveries) /
                                                      static_cast<double>(deliveries.updates),
                                                  2)});
  rows.push_back(
      {"getUpdates hand-outs / distinct updates",
       std::to_string(deliveries.deliveries) + " / " + std::to_string(deliveries.updates)});
  rows.push_back({"Bot API calls", std::to_string(traffic.calls)});
  rows.push_back({"connections the emulator accepted", std::to_string(traffic.connections)});
  rows.push_back({"new connections per 100 calls",
                  traffic.calls == 0 ? std::string("-")
                                     : fixed(100.0 * static_cast<double>(traffic.connections) /
                                                 static_cast<double>(traffic.calls),
                                             2)});
}

loadgen::BotsOptions bots_options(const CommandLine& command_line) {
  loadgen::BotsOptions options;
  options.bot_path = command_line.bot_path;
  options.log_level = command_line.log_level;
  options.bot_api_max_connections = command_line.bot_api_max_connections;
  options.tls = command_line.tls;
  options.latency = std::chrono::milliseconds(command_line.latency_ms);
  options.stored_users = command_line.stored_users;
  if (command_line.replicas) {
    options.fleet = loadgen::FleetOptions{.replicas = *command_line.replicas,
                                          .postgres_server_url = command_line.postgres_url,
                                          .redis_url = command_line.redis_url};
  }
  return options;
}

// The rows every scenario starts with: how the bot runs and where it keeps what it knows.
void add_setup_rows(std::vector<loadgen::ReportRow>& rows, const loadgen::BotsUnderLoad& run) {
  rows.push_back({"bot processes", run.replicas_description()});
  rows.push_back({"database engine", run.engine()});
  rows.push_back({"conversations stored in", run.conversations_description()});
  if (const auto connections = run.webhook_max_connections()) {
    rows.push_back({"webhook max_connections (emulator to nginx)", std::to_string(*connections)});
  }
}

std::string mebibytes(std::int64_t kib) { return fixed(static_cast<double>(kib) / 1024, 1); }

// The processes that do the bot's work, read at one moment: the bots, the database server's
// processes that serve them (PostgreSQL only) and nginx (a fleet only).
struct FleetReadings {
  loadgen::UsageReadings bots;
  loadgen::UsageReadings database;
  loadgen::UsageReadings balancer;

  static FleetReadings of(const loadgen::BotsUnderLoad& run) {
    std::vector<pid_t> balancer;
    if (const auto pid = run.balancer_pid()) balancer.push_back(*pid);
    return {loadgen::read_usages(run.bot_pids()), loadgen::read_usages(run.database_pids()),
            loadgen::read_usages(balancer)};
  }
};

// The bots' CPU and memory over the load, summed over the processes and, with more than one,
// each on a row of its own; then what the database server and nginx spent for them.
void add_usage_rows(std::vector<loadgen::ReportRow>& rows, const loadgen::BotsUnderLoad& run,
                    const FleetReadings& before, const FleetReadings& after, int completed,
                    const floor_bench::Floor& floor) {
  const std::vector<pid_t> bots = run.bot_pids();
  const auto per_top_up = [&](double seconds) { return fixed(seconds * 1000 / completed, 2); };
  if (after.bots.size() == bots.size()) {
    const loadgen::ProcessUsage total = loadgen::total_used_between(before.bots, after.bots);
    rows.push_back({"bot CPU during the load (user+sys)", fixed(total.cpu_seconds, 2) + " s"});
    std::string each_cpu;
    std::string each_memory;
    for (const pid_t bot : bots) {
      const loadgen::ProcessUsage used = *loadgen::used_between(before.bots, after.bots, bot);
      each_cpu += (each_cpu.empty() ? "" : " + ") + fixed(used.cpu_seconds, 2);
      each_memory += (each_memory.empty() ? "" : " + ") +
                     (used.peak_memory_kib ? mebibytes(*used.peak_memory_kib) : std::string("-"));
    }
    if (bots.size() > 1) rows.push_back({"bot CPU, per process", each_cpu + " s"});
    if (completed > 0) {
      rows.push_back({"bot CPU per top-up", per_top_up(total.cpu_seconds) + " ms"});
      rows.push_back(
          {"bot CPU per top-up, user / system",
           per_top_up(total.user_seconds) + " / " + per_top_up(total.system_seconds) + " ms"});
      const double floor_ms = floor.top_up_ms();
      rows.push_back({"bot CPU per top-up / this machine's floor",
                      fixed(total.cpu_seconds * 1000 / completed / floor_ms, 1) + " × " +
                          fixed(floor_ms, 3) + " ms"});
    }
    if (total.peak_memory_kib) {
      rows.push_back({"bot peak memory (VmHWM)", mebibytes(*total.peak_memory_kib) + " MiB"});
    }
    if (bots.size() > 1) rows.push_back({"bot peak memory, per process", each_memory + " MiB"});
  }
  if (run.engine() == "postgresql") {
    const double cpu = loadgen::total_used_between(before.database, after.database).cpu_seconds;
    rows.push_back(
        {"PostgreSQL CPU for the bots' connections",
         fixed(cpu, 2) + " s" + (completed > 0 ? ", " + per_top_up(cpu) + " ms per top-up" : "")});
  }
  if (!after.balancer.empty()) {
    const double cpu = loadgen::total_used_between(before.balancer, after.balancer).cpu_seconds;
    rows.push_back({"nginx CPU", fixed(cpu, 2) + " s"});
  }
}

int run_top_ups(const CommandLine& command_line) {
  const loadgen::ScreenLabels labels = default_screen_labels();
  loadgen::LoadOptions load;
  load.users = command_line.short_run ? 4 : command_line.users;
  load.top_ups_per_user = command_line.short_run ? 2 : command_line.top_ups;
  load.answer_timeout = std::chrono::milliseconds(command_line.answer_timeout_ms);

  loadgen::BotsUnderLoad run(bots_options(command_line));
  emulator::Emulator& emulator = run.emulator();
  std::cout << "stars-loadgen: " << load.users << " users × " << load.top_ups_per_user
            << " top-ups against " << command_line.bot_path << " (emulator at "
            << emulator.base_url() << ", round trip " << command_line.latency_ms << " ms, "
            << run.replicas_description() << ", " << run.engine() << ")\n";
  if (run.stored().users > 0) {
    std::cout << "stars-loadgen: " << run.stored().users << " stored users ("
              << run.stored().last_update_id << " handled updates) written in "
              << fixed(std::chrono::duration<double>(run.stored().write_time).count(), 2) << " s\n";
  }
  // Measured here, on the machine as loaded as the bot will find it.
  const floor_bench::Floor floor = floor_bench::measure_floor(
      run.directory(), std::chrono::milliseconds(command_line.short_run ? 20 : 200));
  if (!run.start()) return 1;

  const FleetReadings usage_before = FleetReadings::of(run);
  const double own_cpu_before = loadgen::own_cpu_seconds();
  const Traffic traffic_before = Traffic::of(emulator);
  const loadgen::LoadResult result =
      loadgen::drive_users(emulator, labels, load, [&] { return run.all_running(); });
  const double own_cpu = loadgen::own_cpu_seconds() - own_cpu_before;
  const FleetReadings usage_after = FleetReadings::of(run);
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
  std::vector<loadgen::ReportRow> rows;
  add_setup_rows(rows, run);
  rows.insert(
      rows.end(),
      {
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
      });
  add_usage_rows(rows, run, usage_before, usage_after, completed, floor);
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
      check_credits(result, command_line.bot_path, run.operator_environment(), run.directory());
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

  loadgen::BotsUnderLoad run(bots_options(command_line));
  emulator::Emulator& emulator = run.emulator();
  std::cout << "stars-loadgen: " << scenario.held_chats << " chats held " << scenario.hold.count()
            << " ms each, then one more user, against " << command_line.bot_path << " (emulator at "
            << emulator.base_url() << ", round trip " << command_line.latency_ms << " ms, "
            << run.replicas_description() << ", " << run.engine() << ")\n";
  if (!run.start()) return 1;

  const Traffic traffic_before = Traffic::of(emulator);
  const loadgen::HeldChatsResult result =
      loadgen::run_held_chats(emulator, labels, scenario, [&] { return run.all_running(); });
  const emulator::DeliveryStats deliveries = emulator.delivery_stats();
  const Traffic traffic = Traffic::of(emulator) - traffic_before;

  std::vector<loadgen::ReportRow> rows;
  add_setup_rows(rows, run);
  rows.insert(
      rows.end(),
      {
          {"held chats × hold", std::to_string(scenario.held_chats) + " × " +
                                    std::to_string(scenario.hold.count()) + " ms"},
          {"outside user: /start to answer",
           loadgen::format_milliseconds(result.outside_wait_milliseconds)},
          {"held users answered", std::to_string(result.held_wait_milliseconds.size()) + " / " +
                                      std::to_string(scenario.held_chats)},
          {"held users: press to the menu, p50",
           loadgen::format_milliseconds(loadgen::percentile(result.held_wait_milliseconds, 0.50))},
          {"held users: press to the menu, max",
           loadgen::format_milliseconds(loadgen::percentile(result.held_wait_milliseconds, 1.0))},
      });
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
  auto* held_chats = cli.add_option("--held-chats", command_line.held_chats,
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
  auto* replicas =
      cli.add_option("--replicas", command_line.replicas,
                     "Run N stars-bot processes in webhook mode behind nginx, sharing a scratch "
                     "PostgreSQL database, instead of one polling process on SQLite (1 gives "
                     "one process on that same path)")
          ->check(CLI::Range(1, 64));
  auto* postgres_url =
      cli.add_option("--postgres-url", command_line.postgres_url,
                     "--replicas: the PostgreSQL server the scratch database is created on "
                     "(default: STARS_TEST_POSTGRES_URL)")
          ->needs(replicas);
  cli.add_option("--redis-url", command_line.redis_url,
                 "--replicas: the conversations in this Redis (default: STARS_TEST_REDIS_URL "
                 "when set, else in PostgreSQL)")
      ->needs(replicas);
  CLI11_PARSE(cli, argc, argv);
  const bool held_scenario = command_line.scenario == kHeldChats;
  const auto given = [](const CLI::Option* option) { return option->count() > 0; };
  if (held_scenario ? given(users) || given(top_ups) : given(held_chats) || given(hold)) {
    std::cerr << "stars-loadgen: "
              << (held_scenario ? "--users and --topups" : "--held-chats and --hold-ms")
              << " do not go with --scenario " << command_line.scenario << '\n';
    return 2;
  }

  if (command_line.replicas) {
    if (!given(postgres_url))
      command_line.postgres_url = environment_value("STARS_TEST_POSTGRES_URL");
    if (command_line.postgres_url.empty()) {
      std::cerr << "stars-loadgen: --replicas needs a PostgreSQL server: give --postgres-url or "
                   "set STARS_TEST_POSTGRES_URL (`eval \"$(bash scripts/servers.sh start)\"` "
                   "starts a throw-away one and sets it)\n";
      return 2;
    }
    // Stored users' conversations are written into the database, where the fleet keeps them
    // without Redis.
    if (!command_line.redis_url && command_line.stored_users == 0) {
      if (auto url = environment_value("STARS_TEST_REDIS_URL"); !url.empty()) {
        command_line.redis_url = std::move(url);
      }
    }
  }

  try {
    return held_scenario ? run_held_chats(command_line) : run_top_ups(command_line);
  } catch (const std::exception& error) {
    std::cerr << "stars-loadgen: " << error.what() << '\n';
    return 1;
  }
}
