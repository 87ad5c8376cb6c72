// The sandbox page's server under more connections than it serves at once, and at the
// open-files limit: it neither starts a thread per connection without end nor spins.

#include "web_server.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "app/settings.hpp"
#include "emulator/emulator.hpp"
#include "web_chats.hpp"

namespace app::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

std::size_t threads_now() { return entries_in("/proc/self/task"); }

// A client socket connected to the server, closed when it goes.
class Client {
public:
  explicit Client(unsigned short port) : descriptor_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (descriptor_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::system_error(errno, std::generic_category(), "connect");
    }
  }
  ~Client() { ::close(descriptor_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void ask_for_style(unsigned short port) {
    const std::string request =
        "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(descriptor_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }

  // The first line of the answer, or empty when none came within `wait` (or the server closed).
  std::string status_line(std::chrono::milliseconds wait) {
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (answer.find("\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return {};
      pollfd ready{.fd = descriptor_, .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t got = ::recv(descriptor_, chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      answer.append(chunk, static_cast<std::size_t>(got));
    }
    return answer.substr(0, answer.find("\r\n"));
  }

private:
  int descriptor_;
};

// The log of the code under test, in a string, for the length of a test.
class CapturedLog {
public:
  CapturedLog() : previous_(spdlog::default_logger()), sink_(std::make_shared<Sink>()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("captured", sink_));
  }
  ~CapturedLog() { spdlog::set_default_logger(previous_); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  [[nodiscard]] std::string text() const { return sink_->text(); }

private:
  // Read under the lock the logging threads write under.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() {
      const std::lock_guard lock(mutex_);
      return text_;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      spdlog::memory_buf_t formatted;
      formatter_->format(message, formatted);
      text_.append(formatted.data(), formatted.size());
    }
    void flush_() override {}

  private:
    std::string text_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_;
};

class WebServerTest : public ::testing::Test {
protected:
  // Asks for nothing of the emulator or the bot: the page's own files are served without them.
  void start(WebServerLimits limits) {
    server_ =
        std::make_unique<WebServer>(chats_, ListenAddress{.host = "127.0.0.1", .port = 0}, limits);
    server_->start();
  }

  emulator::Emulator emulator_;
  Settings settings_;
  WebChats chats_{emulator_, settings_, {{.id = 1001, .name = "Вы"}}};
  std::unique_ptr<WebServer> server_;
};

// Clients that connect and say nothing, many more than the server serves at once: it runs no
// more threads than its limit, closes the silent ones after their wait, and then answers the
// client that asks.
TEST_F(WebServerTest, SilentConnectionsBeyondTheLimitStartNoThreadsAndAreDropped) {
  const std::size_t before = threads_now();
  start({.max_connections = 3, .request_wait = 200ms});
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 12; ++i) silent.push_back(std::make_unique<Client>(server_->port()));
  Client asking(server_->port());
  asking.ask_for_style(server_->port());

  std::size_t most = 0;
  std::string status;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (status.empty() && std::chrono::steady_clock::now() < deadline) {
    status = asking.status_line(20ms);
    most =
        std::max(most, threads_now());  // the answer's thread has come by now, with any before it
  }
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  // The accept loop and at most three connections add 4 threads, one a connection would add 14;
  // a sanitizer's runtime may start one of its own meanwhile.
  EXPECT_LT(most, before + 9);
  // The silent ones were answered by being closed.
  EXPECT_EQ(silent.front()->status_line(1s), "");
}

// At the open-files limit an accepted connection has no descriptor to go to: the server pauses
// between tries, logs the trouble once rather than at every try, and serves again once
// descriptors are free.
TEST_F(WebServerTest, AcceptPausesAtTheOpenFilesLimitAndResumes) {
  const CapturedLog log;
  start({});
  // UndefinedBehaviorSanitizer checks the type of an object the first time a virtual call on it
  // comes, through a pipe: at the limit there is none. The log line's calls, made once here,
  // are known to it by then.
  spdlog::warn(
      "before the limit: {}",
      boost::system::error_code(EMFILE, boost::asio::error::get_system_category()).message());
  const std::size_t before_limit = log.text().size();
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit original = limit;
  // Every descriptor but one taken: the client's socket takes that one, and the server's accept
  // finds none.
  limit.rlim_cur = entries_in("/proc/self/fd") + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  for (int copy = ::dup(STDERR_FILENO); copy >= 0; copy = ::dup(STDERR_FILENO))
    filler.push_back(copy);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  filler.pop_back();
  Client client(server_->port());

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (const int copy : filler) ::close(copy);

  const auto cpu = [](const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  // A loop that tries again at once spends the whole second; one that pauses, next to nothing.
  EXPECT_LT(cpu(after) - cpu(before), 300ms);

  client.ask_for_style(server_->port());
  EXPECT_EQ(client.status_line(10s), "HTTP/1.1 200 OK");
  const std::string text = log.text().substr(before_limit);
  EXPECT_THAT(text, HasSubstr("cannot take a connection (Too many open files)"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  EXPECT_THAT(text, HasSubstr("taking connections again"));
}

}  // namespace
}  // namespace app::sandbox
