#pragma once

// The bot under load and what it stands on, in a temp directory, with the Bot API emulator in
// this process. Either one `stars-bot run` polling the emulator on a SQLite file, or a fleet:
// N `stars-bot run` processes in webhook mode behind nginx, sharing one scratch PostgreSQL
// database (and Redis for the conversations, when given), the emulator delivering by webhook
// to nginx.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "emulator/emulator.hpp"
#include "load_balancer.hpp"
#include "stored_state.hpp"
#include "support/scratch_postgres.hpp"

namespace loadgen {

struct FleetOptions {
  int replicas = 1;
  std::string postgres_server_url;       // where the scratch database is created
  std::optional<std::string> redis_url;  // none: the conversations live in PostgreSQL
};

struct BotsOptions {
  std::string bot_path;
  std::string log_level = "info";
  std::optional<int> bot_api_max_connections;  // none: the bot's default
  bool tls = false;                            // HTTPS between the bots and the emulator
  std::chrono::milliseconds latency{0};        // the emulated round trip
  int stored_users = 0;  // other users' state in the bot's database (with a fleet, PostgreSQL)
  std::optional<FleetOptions> fleet;  // none: one process polling, on SQLite
};

class BotsUnderLoad {
public:
  explicit BotsUnderLoad(const BotsOptions& options);
  ~BotsUnderLoad();
  BotsUnderLoad(const BotsUnderLoad&) = delete;
  BotsUnderLoad& operator=(const BotsUnderLoad&) = delete;

  // Starts the bot processes and waits until updates reach them: the one process polls, or
  // every process of the fleet listens and the webhook is set. False, with the end of their
  // logs written out, when they did not.
  bool start();
  // SIGTERM to every process, then nginx and the emulator stop; true when every process
  // exited with 0 in time, else says which did not.
  bool stop();
  [[nodiscard]] bool all_running();

  emulator::Emulator& emulator() { return emulator_; }
  [[nodiscard]] std::vector<pid_t> bot_pids() const;
  // The PostgreSQL server's processes that serve the bots' connections (none on SQLite).
  [[nodiscard]] std::vector<pid_t> database_pids() const;
  // nginx's process, in front of a fleet.
  [[nodiscard]] std::optional<pid_t> balancer_pid() const;
  // What `stars-bot balance` needs to read the bots' database, as an operator would run it.
  [[nodiscard]] std::vector<std::string> operator_environment() const;
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_.path(); }
  [[nodiscard]] const StoredState& stored() const { return stored_; }
  [[nodiscard]] std::string log_tail() const;

  // What the report says of the set-up.
  [[nodiscard]] std::string replicas_description() const;
  [[nodiscard]] std::string engine() const { return postgres_ ? "postgresql" : "sqlite"; }
  [[nodiscard]] std::string conversations_description() const;
  // How many deliveries Telegram (the emulator) makes at once to the fleet's webhook, as
  // `stars-bot webhook info` shows it once the fleet has started; none when polling.
  [[nodiscard]] std::optional<int> webhook_max_connections() const {
    return webhook_max_connections_;
  }

private:
  [[nodiscard]] std::filesystem::path log_path(std::size_t bot) const;
  bool wait_until_polling();
  bool start_replica(std::size_t replica);
  bool wait_until_webhook_set();
  [[nodiscard]] std::optional<int> read_webhook_max_connections() const;

  const BotsOptions options_;
  const e2e::TempDirectory directory_;
  const std::int64_t bot_user_id_;
  const std::unique_ptr<test_support::ScratchPostgres> postgres_;
  const StoredState stored_;
  emulator::Emulator emulator_;
  const std::vector<std::uint16_t> webhook_ports_;
  std::unique_ptr<e2e::LoadBalancer> balancer_;
  const std::vector<std::vector<std::string>> environments_;
  std::optional<int> webhook_max_connections_;
  // Last, so that a bot still running is killed before what it uses goes.
  std::vector<std::unique_ptr<e2e::ChildProcess>> bots_;
};

}  // namespace loadgen
