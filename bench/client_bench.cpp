// client_bench: the Bot API client alone against the emulator on loopback. For each number of
// callers, that many coroutines call getMe one call after another, all at once, on one client
// (one thread), until the calls are shared out. Printed: calls per second, the client thread's
// CPU per call and calls per CPU-second (per core), and the connections the emulator accepted,
// also per 100 calls. The emulator runs on a thread of its own, so its CPU is not counted. The
// figures are printed, never judged: the exit code is 1 only when a call failed.

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "emulator/emulator.hpp"
#include "framework/transport/api_client.hpp"

namespace {

namespace asio = boost::asio;
using framework::transport::BotApiClient;
using framework::transport::ClientConfig;

struct Options {
  std::size_t calls = 20'000;  // per run, shared among the callers
  std::vector<std::size_t> callers{1, 64, 1000};
  std::size_t max_connections = 64;
  int latency_ms = 0;
  bool tls = false;
};

struct Figures {
  std::size_t callers = 0;
  std::size_t calls = 0;
  std::size_t failed = 0;
  double wall_seconds = 0;
  double cpu_seconds = 0;  // of the client's thread
  std::size_t connections = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The emulator's certificate in a file of its own, for ClientConfig::ca_file; removed with it.
class CertificateFile {
public:
  explicit CertificateFile(const std::string& pem)
      : path_(std::filesystem::temp_directory_path() /
              fmt::format("client_bench-{}.pem", ::getpid())) {
    std::ofstream(path_) << pem;
  }
  ~CertificateFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  CertificateFile(const CertificateFile&) = delete;
  CertificateFile& operator=(const CertificateFile&) = delete;
  [[nodiscard]] std::string path() const { return path_.string(); }

private:
  std::filesystem::path path_;
};

Figures run(const Options& options, std::size_t callers) {
  emulator::EmulatorOptions emulator_options;
  emulator_options.latency = std::chrono::milliseconds(options.latency_ms);
  if (options.tls) emulator_options.tls.emplace();  // a throw-away certificate
  emulator::Emulator emulator(emulator_options);
  emulator.start();
  std::optional<CertificateFile> certificate;
  if (options.tls) certificate.emplace(emulator.certificate_pem());

  asio::io_context io;
  ClientConfig config{.token = emulator.options().token, .base_url = emulator.base_url()};
  if (certificate) config.ca_file = certificate->path();
  config.max_connections = options.max_connections;
  BotApiClient client(io.get_executor(), config);

  Figures figures{.callers = callers};
  const auto caller = [&](std::size_t share) -> asio::awaitable<void> {
    for (std::size_t call = 0; call < share; ++call) {
      try {
        co_await client.get_me();
        ++figures.calls;
      } catch (const std::exception& error) {
        if (figures.failed++ == 0) std::cerr << "client_bench: " << error.what() << '\n';
      }
    }
  };
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (std::size_t index = 0; index < callers; ++index) {
    const std::size_t share = options.calls / callers + (index < options.calls % callers ? 1 : 0);
    asio::co_spawn(io, caller(share), [](const std::exception_ptr& failure) {
      if (failure) std::rethrow_exception(failure);
    });
  }
  io.run();
  figures.cpu_seconds = thread_cpu_seconds() - cpu_start;
  figures.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  figures.connections = emulator.connections_accepted();
  emulator.stop();
  return figures;
}

void print(const Options& options, const std::vector<Figures>& runs) {
  std::cout << fmt::format(
      "client_bench: {} getMe calls per run over {}, cap {} connections, round trip {} ms\n",
      options.calls, options.tls ? "https" : "http", options.max_connections, options.latency_ms);
  std::cout << fmt::format("{:>8} {:>8} {:>9} {:>11} {:>13} {:>14} {:>12} {:>13}\n", "callers",
                           "calls", "wall s", "calls/s", "CPU µs/call", "calls/CPU-s",
                           "connections", "new per 100");
  for (const auto& run : runs) {
    const auto calls = static_cast<double>(run.calls == 0 ? 1 : run.calls);
    std::cout << fmt::format(
        "{:>8} {:>8} {:>9.2f} {:>11.0f} {:>13.1f} {:>14.0f} {:>12} {:>13.2f}\n", run.callers,
        run.calls, run.wall_seconds, calls / run.wall_seconds, run.cpu_seconds * 1e6 / calls,
        calls / run.cpu_seconds, run.connections,
        100.0 * static_cast<double>(run.connections) / calls);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{"client_bench: the Bot API client's calls per second, CPU per call and connections "
               "opened against the emulator, with many callers at once",
               "client_bench"};
  cli.add_option("--calls", options.calls, "getMe calls per run, shared among the callers")
      ->check(CLI::Range(std::size_t{1}, std::size_t{10'000'000}))
      ->capture_default_str();
  cli.add_option("--callers", options.callers, "Callers at once, one run each")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000}))
      ->delimiter(',')
      ->capture_default_str();
  cli.add_option("--max-connections", options.max_connections, "ClientConfig::max_connections")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000}))
      ->capture_default_str();
  cli.add_option("--latency-ms", options.latency_ms, "The emulated round trip of every call")
      ->check(CLI::Range(0, 10'000))
      ->capture_default_str();
  cli.add_flag("--tls", options.tls, "HTTPS with a throw-away certificate the client trusts");
  CLI11_PARSE(cli, argc, argv);
  spdlog::set_level(spdlog::level::err);

  try {
    std::vector<Figures> runs;
    bool failed = false;
    for (const auto callers : options.callers) {
      runs.push_back(run(options, callers));
      failed = failed || runs.back().failed > 0;
    }
    print(options, runs);
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::cerr << "client_bench: " << error.what() << '\n';
    return 1;
  }
}
