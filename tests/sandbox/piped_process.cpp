#include "piped_process.hpp"

#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

namespace sandbox_test {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close on exec; the child gets its own copies through dup2, which keeps them open.
std::pair<int, int> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  return {ends[0], ends[1]};
}

// A pseudo-terminal: the side the test reads and writes, and the terminal the child gets.
std::pair<int, int> make_terminal() {
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
  if (::grantpt(controller) != 0 || ::unlockpt(controller) != 0) {
    ::close(controller);
    throw std::system_error(errno, std::generic_category(), "grantpt");
  }
  const int terminal = ::open(::ptsname(controller), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    ::close(controller);
    throw std::system_error(errno, std::generic_category(), "open the pseudo-terminal");
  }
  return {controller, terminal};
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& directory,
                           const std::filesystem::path& stderr_file, Channel channel) {
  // A write to a child that has gone must fail with EPIPE, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  int input_read = -1;
  int input_write = -1;
  int output_read = -1;
  int output_write = -1;
  if (channel == Channel::terminal) {
    const auto [controller, terminal] = make_terminal();
    input_write = controller;
    output_read = ::fcntl(controller, F_DUPFD_CLOEXEC, 0);
    input_read = terminal;
    output_write = ::fcntl(terminal, F_DUPFD_CLOEXEC, 0);
  } else {
    std::tie(input_read, input_write) = make_pipe();
    std::tie(output_read, output_write) = make_pipe();
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input_read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_write, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The child starts with SIGPIPE as a program normally has it, not ignored as here.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment_texts = environment;
  e2e::add_sanitizer_settings(environment_texts);
  auto argv = e2e::spawn_pointers(argument_texts);
  auto envp = e2e::spawn_pointers(environment_texts);
  const int failure = posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(input_read);
  ::close(output_write);
  input_ = input_write;
  output_fd_ = output_read;
  if (failure != 0) {
    close_fd(input_);
    close_fd(output_fd_);
    throw std::system_error(failure, std::generic_category(), "posix_spawn");
  }
}

PipedProcess::~PipedProcess() {
  close_fd(input_);
  close_fd(output_fd_);
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void PipedProcess::write_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  write(text);
}

void PipedProcess::write(std::string_view text) {
  if (input_ < 0) throw std::logic_error("the input is closed");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(input_, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "write to the child");
    written += static_cast<std::size_t>(count);
  }
}

void PipedProcess::close_input() { close_fd(input_); }

void PipedProcess::send_signal(int signal_number) {
  if (pid_ > 0 && !exit_code_) ::kill(pid_, signal_number);
}

bool PipedProcess::read_some(std::chrono::milliseconds timeout) {
  if (output_ended_) return false;
  pollfd ready{.fd = output_fd_, .events = POLLIN, .revents = 0};
  const int count = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 0)));
  if (count <= 0) return true;
  char chunk[4096];
  const ssize_t got = ::read(output_fd_, chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    output_ended_ = true;
    return false;
  }
  output_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::string PipedProcess::expect_all(const std::vector<std::string>& texts,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The end of the last line that holds one of the texts, once all are there in whole lines.
    std::optional<std::size_t> end = cursor_;
    for (const auto& text : texts) {
      const std::size_t found = output_.find(text, cursor_);
      const std::size_t line_end =
          found == std::string::npos ? std::string::npos : output_.find('\n', found + text.size());
      if (line_end == std::string::npos) {
        end.reset();
        break;
      }
      end = std::max(*end, line_end + 1);
    }
    if (end) {
      std::string seen = output_.substr(cursor_, *end - cursor_);
      cursor_ = *end;
      return seen;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_some(left)) {
      std::string wanted;
      for (const auto& text : texts) wanted += "'" + text + "' ";
      throw std::runtime_error("the output " + std::string(output_ended_ ? "ended" : "timed out") +
                               " without " + wanted +
                               "after what was seen before\n--- output ---\n" + output_);
    }
  }
}

std::optional<int> PipedProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_code_ = e2e::exit_code_of(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // Reading meanwhile keeps a child that is still writing from blocking on a full pipe;
    // waitpid cannot wait with a timeout, so the wait is a short poll either way.
    if (!read_some(std::chrono::milliseconds(10))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return exit_code_;
}

}  // namespace sandbox_test
