#pragma once

// The sandbox's terminal: whole blocks of lines out, typed lines in.

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace app::sandbox {

// Written by the chat's watcher and by the commands, one whole block at a time.
class Terminal {
public:
  explicit Terminal(std::ostream& out) : out_(out) {}

  void print(const std::vector<std::string>& lines);
  void print(std::string line) { print(std::vector<std::string>{std::move(line)}); }

private:
  std::mutex mutex_;
  std::ostream& out_;
};

// Lines of standard input, waited for a little at a time so that the bot stopping on its own is
// noticed while nobody types, and for as long as no stop signal is pending (StopSignals).
class InputLines {
public:
  explicit InputLines(int signal_descriptor) : signal_descriptor_(signal_descriptor) {}

  enum class Status { line, idle, end, signal };

  Status next(std::string& line, std::chrono::milliseconds wait);

private:
  int signal_descriptor_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace app::sandbox
