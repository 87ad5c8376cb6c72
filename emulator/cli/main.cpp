// bot-api-emulator: serves the emulated Bot API and its control API, over HTTP or HTTPS, until
// SIGINT or SIGTERM.

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <pthread.h>

#include <CLI/CLI.hpp>

#include "emulator/emulator.hpp"

int main(int argc, char** argv) {
  emulator::EmulatorOptions options;
  options.port = 8081;  // where a local Bot API server listens by default
  options.control_api = true;

  CLI::App app{"A loopback Telegram Bot API for trying out and testing the bot"};
  app.add_option("--port", options.port, "port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--address", options.address, "address to listen on")->capture_default_str();
  app.add_option("--token", options.token, "the bot token requests must carry")
      ->capture_default_str();
  int latency_ms = 0;
  app.add_option("--latency-ms", latency_ms,
                 "the network round trip: every Bot API call is answered this much later")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--test-environment", options.test_environment,
               "play Telegram's test environment: the bot's calls are served at "
               "/bot<token>/test/METHOD only (BOT_API_TEST_ENVIRONMENT=true)");
  bool tls = false;
  auto* tls_flag = app.add_flag("--tls", tls,
                                "serve HTTPS with a throw-away self-signed certificate for the "
                                "address, made at start");
  std::optional<std::string> certificate_out;
  app.add_option("--tls-certificate-out", certificate_out,
                 "write that certificate (PEM) to this file, for the bot to trust "
                 "(BOT_API_CA_FILE)")
      ->needs(tls_flag);
  CLI11_PARSE(app, argc, argv);
  options.latency = std::chrono::milliseconds(latency_ms);
  if (tls) options.tls.emplace();

  // Blocked before the server thread starts, so that it inherits the mask and the signals
  // reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::optional<emulator::Emulator> server;
  try {
    server.emplace(options);
  } catch (const std::exception& error) {
    std::cerr << "bot-api-emulator: cannot make a certificate for " << options.address << ": "
              << error.what() << '\n';
    return 1;
  }
  if (certificate_out) {
    // Written before listening, so that a script may start the bot as soon as the address shows.
    std::ofstream file(*certificate_out, std::ios::binary | std::ios::trunc);
    file << server->certificate_pem();
    if (!file.flush()) {
      std::cerr << "bot-api-emulator: cannot write the certificate to " << *certificate_out << '\n';
      return 1;
    }
  }
  try {
    server->start();
  } catch (const std::exception& error) {
    std::cerr << "bot-api-emulator: cannot listen on " << options.address << ":" << options.port
              << ": " << error.what() << '\n';
    return 1;
  }
  std::cout << "listening on " << server->base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  server->stop();
  return 0;
}
