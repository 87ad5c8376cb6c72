#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace e2e {

// The result points into `texts`, which must outlive it and stay unchanged: adding an entry could
// move the strings.
std::vector<char*> spawn_pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

void add_sanitizer_settings(std::vector<std::string>& environment) {
  for (const std::string name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) continue;
    const std::string prefix = name + "=";
    const bool given =
        std::any_of(environment.begin(), environment.end(),
                    [&](const std::string& entry) { return entry.starts_with(prefix); });
    if (!given) environment.push_back(prefix + value);
  }
}

// A child that returns 2 gives 2; one killed by SIGKILL (9) gives 128 + 9 = 137.
int exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment,
                           const std::filesystem::path& stdout_file,
                           const std::filesystem::path& stderr_file,
                           std::optional<int> handed_socket) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argument_texts = arguments;
  std::vector<std::string> environment_texts = environment;
  add_sanitizer_settings(environment_texts);
  int first_closed = STDERR_FILENO + 1;
  int moved_socket = -1;
  if (handed_socket) {
    // dup2 onto itself would leave the descriptor's close-on-exec flag set.
    if (*handed_socket == first_closed) {
      moved_socket = ::fcntl(*handed_socket, F_DUPFD_CLOEXEC, first_closed + 1);
      handed_socket = moved_socket;
    }
    posix_spawn_file_actions_adddup2(&actions, *handed_socket, first_closed++);
    environment_texts.emplace_back("LISTEN_FDS=1");
    // The child's id is known only in the child: a shell names it, then becomes the program.
    argument_texts.insert(
        argument_texts.begin(),
        {"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\" \"$@\""});
  }
  auto argv = spawn_pointers(argument_texts);
  auto envp = spawn_pointers(environment_texts);
  // The child gets only its three standard streams (and the socket it is handed): an inherited
  // listening socket of the emulator would otherwise keep a port open after the test has closed
  // it.
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  const int failure = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (moved_socket >= 0) ::close(moved_socket);
  if (failure != 0) throw std::system_error(failure, std::generic_category(), "posix_spawn");
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed. The
  // wait after it leaves no zombie.
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::send_signal(int signal_number) {
  if (!exit_code_) ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      exit_code_ = exit_code_of(status);
      break;
    }
    // Checked after waitpid, so even a zero timeout looks once; `running()` relies on that.
    if (std::chrono::steady_clock::now() >= deadline) break;
    // waitpid cannot wait with a timeout; a short poll interval keeps the test responsive.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

bool ChildProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

CommandResult run_command(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment,
                          const std::filesystem::path& directory,
                          std::chrono::milliseconds timeout) {
  static std::atomic<int> counter{0};
  const int number = ++counter;
  const auto out_file = directory / ("command-" + std::to_string(number) + ".out");
  const auto err_file = directory / ("command-" + std::to_string(number) + ".err");
  CommandResult result;
  {
    ChildProcess process(arguments, environment, out_file, err_file);
    result.exit_code = process.wait_exit(timeout).value_or(-1);
  }
  result.out = read_file(out_file);
  result.err = read_file(err_file);
  return result;
}

// A file that cannot be opened gives an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  std::ostringstream contents;
  contents << input.rdbuf();
  return contents.str();
}

TempDirectory::TempDirectory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "stars-e2e-XXXXXX").string();
  // mkdtemp replaces the X's in `pattern` itself, which then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDirectory::~TempDirectory() {
  std::error_code ignored;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace e2e
