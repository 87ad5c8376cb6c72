#include "bots_under_load.hpp"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iostream>
#include <random>
#include <string_view>
#include <thread>

#include "loopback.hpp"

namespace loadgen {

namespace {

constexpr std::chrono::seconds kBotStartTimeout{10};
constexpr std::chrono::seconds kBotStopTimeout{10};
constexpr std::chrono::milliseconds kBotExitCheckInterval{50};
constexpr std::size_t kLogLinesShown = 30;
constexpr std::string_view kWebhookPath = "/hook";

std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0 && lines <= count; --start) {
    if (text[start - 1] == '\n') ++lines;
  }
  return text.substr(start == 0 ? 0 : start + 1);
}

// Drawn from setWebhook's alphabet for secret tokens.
std::string random_secret() {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string secret;
  for (int i = 0; i < 48; ++i) secret += kAlphabet[pick(random)];
  return secret;
}

std::filesystem::path sqlite_path(const std::filesystem::path& directory) {
  return directory / "stars.db";
}

std::unique_ptr<test_support::ScratchPostgres> scratch_database(const BotsOptions& options) {
  if (!options.fleet) return nullptr;
  return std::make_unique<test_support::ScratchPostgres>(options.fleet->postgres_server_url);
}

// A fleet's bot is one of this run's own: the conversations a Redis server keeps from an earlier
// run belong to another bot.
std::int64_t bot_user_id(const BotsOptions& options) {
  if (!options.fleet) return emulator::EmulatorOptions{}.bot_user_id;
  std::random_device random;
  return 6'000'000'000 + static_cast<std::int64_t>(random() % 1'000'000'000);
}

StoredState stored_state(const BotsOptions& options, const std::filesystem::path& directory,
                         const test_support::ScratchPostgres* postgres, std::int64_t bot_user_id) {
  StoredStateOptions stored;
  stored.users = options.stored_users;
  stored.bot_id = bot_user_id;
  StoredState written = write_stored_state(
      postgres ? postgres->url() : "sqlite:" + sqlite_path(directory).string(), stored);
  // A day of a bot's updates has been vacuumed as it went: without it, every index entry the
  // inbox's pending rows left behind when they were marked done (a million of them, written in
  // minutes) is still there for the load's first lookups of pending entries to wade through.
  if (postgres && written.users > 0) (void)postgres->query("VACUUM ANALYZE");
  return written;
}

emulator::EmulatorOptions emulator_options(const BotsOptions& options, const StoredState& stored,
                                           std::int64_t bot_user_id) {
  emulator::EmulatorOptions emulator;
  emulator.first_update_id = stored.last_update_id + 1;
  emulator.latency = options.latency;
  if (options.tls) emulator.tls.emplace();  // a throw-away certificate
  if (options.fleet) {
    emulator.bot_user_id = bot_user_id;
    emulator.token = std::to_string(emulator.bot_user_id) + ":LOADGEN-TOKEN";
  }
  return emulator;
}

emulator::Emulator& started(emulator::Emulator& emulator) {
  emulator.start();
  return emulator;
}

std::vector<std::uint16_t> webhook_ports(const BotsOptions& options) {
  std::vector<std::uint16_t> ports;
  if (options.fleet) {
    for (int i = 0; i < options.fleet->replicas; ++i) ports.push_back(e2e::free_port());
  }
  return ports;
}

std::unique_ptr<e2e::LoadBalancer> balancer(const BotsOptions& options,
                                            const std::filesystem::path& directory,
                                            const std::vector<std::uint16_t>& backends) {
  if (!options.fleet) return nullptr;
  return std::make_unique<e2e::LoadBalancer>(directory, backends);
}

// One environment per bot process: what they share, then the fleet's own settings.
std::vector<std::vector<std::string>> bot_environments(
    const BotsOptions& options, const emulator::Emulator& emulator,
    const std::filesystem::path& directory, const test_support::ScratchPostgres* postgres,
    const e2e::LoadBalancer* balancer, const std::vector<std::uint16_t>& ports) {
  std::vector<std::string> shared{
      "BOT_TOKEN=" + emulator.options().token,
      "DATABASE_URL=" + (postgres ? postgres->url() : "sqlite:" + sqlite_path(directory).string()),
      "LOG_LEVEL=" + options.log_level};
  if (options.bot_api_max_connections) {
    shared.push_back("BOT_API_MAX_CONNECTIONS=" + std::to_string(*options.bot_api_max_connections));
  }
  if (options.tls) {
    // The bot is told to trust the emulator's certificate, as an operator would trust a
    // local Bot API server's.
    const auto ca_file = directory / "bot-api-ca.pem";
    std::ofstream(ca_file) << emulator.certificate_pem();
    shared.push_back("BOT_API_CA_FILE=" + ca_file.string());
  }
  if (!options.fleet) {
    shared.push_back("BOT_API_URL=" + emulator.base_url());
    return {shared};
  }
  if (options.fleet->redis_url) shared.push_back("REDIS_URL=" + *options.fleet->redis_url);
  shared.push_back("WEBHOOK_URL=" + balancer->url(std::string(kWebhookPath)));
  shared.push_back("WEBHOOK_SECRET=" + random_secret());
  std::vector<std::vector<std::string>> environments;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    auto& environment = environments.emplace_back(shared);
    // Each process calls the Bot API by a path of its own, so that its calls can be told apart.
    environment.push_back("BOT_API_URL=" + emulator.base_url() + "/via/r" + std::to_string(i + 1));
    environment.push_back("WEBHOOK_LISTEN=127.0.0.1:" + std::to_string(ports[i]));
  }
  return environments;
}

}  // namespace

BotsUnderLoad::BotsUnderLoad(const BotsOptions& options)
    : options_(options), bot_user_id_(bot_user_id(options_)), postgres_(scratch_database(options_)),
      stored_(stored_state(options_, directory_.path(), postgres_.get(), bot_user_id_)),
      emulator_(emulator_options(options_, stored_, bot_user_id_)),
      webhook_ports_(webhook_ports(options_)),
      balancer_(balancer(options_, directory_.path(), webhook_ports_)),
      environments_(bot_environments(options_, started(emulator_), directory_.path(),
                                     postgres_.get(), balancer_.get(), webhook_ports_)) {}

BotsUnderLoad::~BotsUnderLoad() = default;

std::filesystem::path BotsUnderLoad::log_path(std::size_t bot) const {
  if (!options_.fleet) return directory_.path() / "bot.log";
  return directory_.path() / ("bot-" + std::to_string(bot + 1) + ".log");
}

bool BotsUnderLoad::start() {
  if (!options_.fleet) {
    bots_.push_back(std::make_unique<e2e::ChildProcess>(
        std::vector<std::string>{options_.bot_path, "run"}, environments_.front(),
        directory_.path() / "bot.out", log_path(0)));
    return wait_until_polling();
  }
  // One after another, as the fleet test starts them: the first to reach the fresh database
  // creates its tables.
  for (std::size_t replica = 0; replica < environments_.size(); ++replica) {
    if (!start_replica(replica)) return false;
  }
  if (!wait_until_webhook_set()) return false;
  webhook_max_connections_ = read_webhook_max_connections();
  return true;
}

bool BotsUnderLoad::wait_until_polling() {
  // The bot's exit changes nothing in the emulator, so the wait is cut into short ones.
  const auto deadline = std::chrono::steady_clock::now() + kBotStartTimeout;
  bool polling = false;
  while (!polling && all_running() && std::chrono::steady_clock::now() < deadline) {
    polling = emulator_.wait_for([&] { return !emulator_.requests("getUpdates").empty(); },
                                 kBotExitCheckInterval);
  }
  if (polling && all_running()) return true;
  std::cerr << "stars-loadgen: the bot did not start polling\n--- bot log ---\n" << log_tail();
  return false;
}

bool BotsUnderLoad::start_replica(std::size_t replica) {
  bots_.push_back(std::make_unique<e2e::ChildProcess>(
      std::vector<std::string>{options_.bot_path, "run"}, environments_[replica],
      directory_.path() / ("bot-" + std::to_string(replica + 1) + ".out"), log_path(replica)));
  e2e::ChildProcess& bot = *bots_.back();
  const auto deadline = std::chrono::steady_clock::now() + kBotStartTimeout;
  while (!e2e::accepts_connections(webhook_ports_[replica])) {
    if (!bot.running() || std::chrono::steady_clock::now() >= deadline) {
      std::cerr << "stars-loadgen: bot process " << replica + 1 << " did not start listening on "
                << webhook_ports_[replica] << "\n--- its log ---\n"
                << last_lines(e2e::read_file(log_path(replica)), kLogLinesShown);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool BotsUnderLoad::wait_until_webhook_set() {
  const auto webhook_set = [&] {
    const auto calls = emulator_.requests("setWebhook");
    return std::ranges::any_of(calls, [](const emulator::RecordedRequest& call) {
      return call.answered && !call.error_code;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + kBotStartTimeout;
  bool set = false;
  while (!set && all_running() && std::chrono::steady_clock::now() < deadline) {
    set = emulator_.wait_for(webhook_set, kBotExitCheckInterval);
  }
  if (set && all_running()) return true;
  std::cerr << "stars-loadgen: the fleet did not set its webhook\n" << log_tail();
  return false;
}

bool BotsUnderLoad::stop() {
  // All at once, as a service manager stops a fleet; then each is waited for.
  for (auto& bot : bots_) bot->send_signal(SIGTERM);
  bool clean = true;
  for (std::size_t i = 0; i < bots_.size(); ++i) {
    const std::optional<int> exit_code = bots_[i]->wait_exit(kBotStopTimeout);
    if (exit_code == 0) continue;
    clean = false;
    std::cout << (options_.fleet ? "bot process " + std::to_string(i + 1) : std::string("the bot"))
              << (exit_code ? " exited with " + std::to_string(*exit_code)
                            : std::string(" did not stop on SIGTERM"))
              << '\n';
  }
  balancer_.reset();
  emulator_.stop();
  return clean;
}

bool BotsUnderLoad::all_running() {
  return std::ranges::all_of(bots_, [](const auto& bot) { return bot->running(); });
}

std::vector<pid_t> BotsUnderLoad::bot_pids() const {
  std::vector<pid_t> pids;
  for (const auto& bot : bots_) pids.push_back(bot->pid());
  return pids;
}

std::vector<pid_t> BotsUnderLoad::database_pids() const {
  std::vector<pid_t> pids;
  if (!postgres_) return pids;
  const auto rows =
      postgres_->query("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                       "AND backend_type = 'client backend' AND pid <> pg_backend_pid()");
  for (const auto& row : rows) pids.push_back(static_cast<pid_t>(std::stol(row.at(0))));
  return pids;
}

std::optional<pid_t> BotsUnderLoad::balancer_pid() const {
  if (!balancer_) return std::nullopt;
  return balancer_->pid();
}

std::vector<std::string> BotsUnderLoad::operator_environment() const {
  std::vector<std::string> environment;
  for (const auto& entry : environments_.front()) {
    if (entry.starts_with("BOT_TOKEN=") || entry.starts_with("DATABASE_URL=")) {
      environment.push_back(entry);
    }
  }
  return environment;
}

std::string BotsUnderLoad::log_tail() const {
  if (!options_.fleet) return last_lines(e2e::read_file(log_path(0)), kLogLinesShown);
  std::string tail;
  for (std::size_t i = 0; i < bots_.size(); ++i) {
    tail += "--- bot process " + std::to_string(i + 1) + " ---\n" +
            last_lines(e2e::read_file(log_path(i)), kLogLinesShown);
  }
  return tail;
}

std::string BotsUnderLoad::replicas_description() const {
  if (!options_.fleet) return "1, long polling";
  return std::to_string(options_.fleet->replicas) + ", webhook behind nginx";
}

std::string BotsUnderLoad::conversations_description() const {
  if (options_.fleet && options_.fleet->redis_url) return "redis";
  return engine();
}

std::optional<int> BotsUnderLoad::read_webhook_max_connections() const {
  const e2e::CommandResult info = e2e::run_command({options_.bot_path, "webhook", "info"},
                                                   environments_.front(), directory_.path());
  constexpr std::string_view kField = "max_connections: ";
  const auto field = info.out.find(kField);
  if (info.exit_code != 0 || field == std::string::npos) return std::nullopt;
  int connections = 0;
  const char* begin = info.out.data() + field + kField.size();
  const auto [end, error] = std::from_chars(begin, info.out.data() + info.out.size(), connections);
  if (error != std::errc{}) return std::nullopt;
  return connections;
}

}  // namespace loadgen
