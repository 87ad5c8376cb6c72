#include "load_balancer.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace e2e {

namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kReadyPath = "/load-balancer-ready";

// Whether nginx answers its own location on `port` within a second. The port is held and
// listening from the start, so a request waits there until nginx takes it.
bool answers(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const timeval second{.tv_sec = 1, .tv_usec = 0};
  const std::string request = std::string("GET ") + kReadyPath +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  char answer[16] = {};
  const bool answered =
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0 &&
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()) &&
      ::recv(socket, answer, sizeof answer - 1, MSG_WAITALL) > 0;
  ::close(socket);
  return answered && std::string_view(answer).starts_with("HTTP/1.1 204");
}

}  // namespace

LoadBalancer::LoadBalancer(const std::filesystem::path& directory,
                           const std::vector<std::uint16_t>& backends)
    : directory_(directory / "nginx") {
  if (!std::filesystem::exists(kNginx)) {
    throw std::runtime_error(std::string(kNginx) +
                             " is missing: install Debian's nginx-light (scripts/install-deps.sh)");
  }
  std::filesystem::create_directories(directory_ / "temp");
  std::ostringstream config;
  // In the foreground, with one worker. A master process too: nginx 1.22 without one crashes on
  // a socket it is handed. The destructor stops both.
  config << "daemon off;\nworker_processes 1;\n"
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
         // The held port's socket, which nginx is handed (NGINX=3;) instead of binding one.
         << "    listen 127.0.0.1:" << port_.port() << ";\n"
         << "    location = " << kReadyPath << " { access_log off; return 204; }\n"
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
      std::vector<std::string>{"NGINX=3;"}, directory_ / "nginx.out", directory_ / "nginx.err",
      port_.socket());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!answers(port_.port())) {
    if (!nginx_->running() || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("nginx did not start:\n" + read_file(directory_ / "nginx.err") +
                               read_file(directory_ / "error.log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LoadBalancer::~LoadBalancer() {
  // SIGTERM, so that the master takes its worker along (SIGKILL would leave it serving).
  nginx_->send_signal(SIGTERM);
  if (!nginx_->wait_exit(std::chrono::seconds(10))) nginx_->send_signal(SIGKILL);
}

pid_t LoadBalancer::pid() const {
  const pid_t master = nginx_->pid();
  const std::string children =
      "/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children";
  pid_t worker = 0;
  std::ifstream(children) >> worker;
  return worker > 0 ? worker : master;
}

std::string LoadBalancer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_.port()) + path;
}

std::vector<std::string> LoadBalancer::passed() const {
  std::vector<std::string> lines;
  std::istringstream log(read_file(directory_ / "access.log"));
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

}  // namespace e2e
