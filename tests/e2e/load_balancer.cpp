#include "load_balancer.hpp"

#include "loopback.hpp"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace e2e {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";

}  // namespace

LoadBalancer::LoadBalancer(const std::filesystem::path& directory, std::uint16_t port,
                           const std::vector<std::uint16_t>& backends)
    : directory_(directory / "nginx"), port_(port) {
  if (!std::filesystem::exists(kNginx)) {
    throw std::runtime_error(std::string(kNginx) +
                             " is missing: install Debian's nginx-light (scripts/install-deps.sh)");
  }
  std::filesystem::create_directories(directory_ / "temp");
  std::ostringstream config;
  // One process in the foreground: it goes with the test, and SIGKILL leaves no worker behind.
  config << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "pid " << (directory_ / "nginx.pid").string() << ";\n"
         << "error_log " << (directory_ / "error.log").string() << " warn;\n";
  // As root nginx would switch to nobody, who cannot write the test's folder.
  if (::geteuid() == 0) config << "user root;\n";
  config << "events { worker_connections 1024; }\n"
         << "http {\n"
         << "  log_format passed '$status $upstream_addr';\n"
         << "  access_log " << (directory_ / "access.log").string() << " passed;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    config << "  " << temp << "_temp_path " << (directory_ / "temp" / temp).string() << ";\n";
  }
  config << "  upstream bots {\n";
  for (const auto backend : backends) {
    config << "    server 127.0.0.1:" << backend << " max_fails=1 fail_timeout=2s;\n";
  }
  config << "    keepalive 16;\n  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    location / {\n"
         << "      proxy_pass http://bots;\n"
         << "      proxy_http_version 1.1;\n"
         << "      proxy_set_header Connection \"\";\n"
         // A process that is gone or going (refused, reset, 502/503 while it drains) is skipped,
         // even for a POST that may have reached it: the shared inbox keeps an update once.
         << "      proxy_next_upstream error timeout http_502 http_503 non_idempotent;\n"
         << "      proxy_next_upstream_tries 3;\n"
         << "      proxy_connect_timeout 1s;\n"
         << "    }\n"
         << "  }\n"
         << "}\n";
  const auto config_path = directory_ / "nginx.conf";
  std::ofstream(config_path) << config.str();

  nginx_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{kNginx, "-p", directory_.string(), "-c", config_path.string()},
      std::vector<std::string>{}, directory_ / "nginx.out", directory_ / "nginx.err");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!accepts_connections(port_)) {
    if (!nginx_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("nginx did not start:\n" + read_file(directory_ / "nginx.err") +
                               read_file(directory_ / "error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoadBalancer::~LoadBalancer() = default;

std::string LoadBalancer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoadBalancer::passed() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(directory_ / "access.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e
