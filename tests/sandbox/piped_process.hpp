#pragma once

// A child process driven as a person at a terminal would drive it, through pipes: lines written
// to its standard input, its standard output read until an expected text appears. Killed and
// reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sandbox_test {

class PipedProcess {
public:
  // Pipes, or a pseudo-terminal for standard input and output, as a person's terminal is.
  enum class Channel { pipes, terminal };

  // Starts `arguments[0]` in `directory` with exactly `environment` and the sanitizer settings
  // (e2e::add_sanitizer_settings); standard error goes to `stderr_file`.
  PipedProcess(const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::filesystem::path& directory,
               const std::filesystem::path& stderr_file, Channel channel = Channel::pipes);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  void write_line(std::string_view line);
  // As typed: keys, no line end added.
  void write(std::string_view bytes);
  // End of input, as Ctrl-D gives on a terminal.
  void close_input();
  // SIGINT is what Ctrl-C sends.
  void send_signal(int signal_number);

  // Waits until every text has appeared in the output after the previous expectation, in any
  // order; gives the output from there to the end of the line that completed the set and
  // continues after it. Throws, with the whole output, after `timeout` or when the output ends.
  std::string expect_all(const std::vector<std::string>& texts, std::chrono::milliseconds timeout);
  std::string expect(const std::string& text, std::chrono::milliseconds timeout) {
    return expect_all({text}, timeout);
  }

  // The exit code (128 + N for a death by signal N), or nothing while it runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

  [[nodiscard]] const std::string& output() const noexcept { return output_; }

private:
  // Reads what is there within `timeout`; false once the output has ended.
  bool read_some(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int input_ = -1;  // the child's standard input
  int output_fd_ = -1;
  bool output_ended_ = false;
  std::string output_;
  std::size_t cursor_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace sandbox_test
