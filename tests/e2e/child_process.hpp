#pragma once

// A child process for the tests: started with an environment of its own and its output in files,
// killed and reaped when the object goes, so that no test leaves a bot running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// The argv/envp form of `texts` for posix_spawn: pointers into them, ended by a null pointer.
std::vector<char*> spawn_pointers(std::vector<std::string>& texts);
// Adds this process's sanitizer settings (TSAN_OPTIONS and the like) to a child's environment
// when the test is run with them and the environment does not set them itself, so that a
// sanitizer build's child stops at a report, and reads the suppressions, as the test would.
void add_sanitizer_settings(std::vector<std::string>& environment);
// A wait status as an exit code: the process's own, or 128 + N for a death by signal N.
int exit_code_of(int wait_status);

class ChildProcess {
public:
  // Starts `arguments[0]` with exactly `environment` ("NAME=value" entries) and the sanitizer
  // settings; standard output and standard error go to the given files. A `handed_socket` is
  // the child's descriptor 3, announced as systemd's socket activation does (LISTEN_FDS=1 and
  // LISTEN_PID, the child's own id).
  ChildProcess(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment,
               const std::filesystem::path& stdout_file, const std::filesystem::path& stderr_file,
               std::optional<int> handed_socket = std::nullopt);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send_signal(int signal_number);
  // The exit code (128 + N for a death by signal N) once the process ended, or nothing when it
  // is still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  [[nodiscard]] bool running();
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (killing it after `timeout`), with its output in files under
// `directory`.
CommandResult run_command(const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment,
                          const std::filesystem::path& directory,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

std::string read_file(const std::filesystem::path& path);

// A fresh directory under the system's temp directory, removed with everything in it.
class TempDirectory {
public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
  std::filesystem::path path_;
};

}  // namespace e2e
