#pragma once

// The sandbox's terminal: whole blocks of lines out, typed lines in.

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "line_editor.hpp"

namespace app::sandbox {

// Written by the chat's watcher and by the commands, one whole block at a time. With a line
// editor (standard input is a terminal), blocks go above the line being typed, which is drawn
// again under them.
class Terminal {
public:
  explicit Terminal(std::ostream& out) : out_(out) {}

  void print(const std::vector<std::string>& lines);
  void print(std::string line) { print(std::vector<std::string>{std::move(line)}); }

  // Standard input is a terminal: its lines are edited from now on, after `prompt`.
  void edit_lines(std::string prompt);
  [[nodiscard]] bool edits_lines() const { return editor_ != nullptr; }
  // With edit_lines, once standard input is readable: what the key or keys there did.
  LineEditor::Key read_key(std::string& line);
  // Gives the terminal its own settings back; later blocks are printed as they are.
  void stop_editing();

private:
  std::mutex mutex_;
  std::ostream& out_;
  std::unique_ptr<LineEditor> editor_;  // set before the watcher starts printing
};

// Lines of standard input, waited for a little at a time so that the bot stopping on its own is
// noticed while nobody types, and for as long as no stop signal is pending (StopSignals). On a
// terminal they come through the Terminal's line editor.
class InputLines {
public:
  InputLines(int signal_descriptor, Terminal& terminal)
      : signal_descriptor_(signal_descriptor), terminal_(terminal) {}

  enum class Status { line, idle, end, signal };

  Status next(std::string& line, std::chrono::milliseconds wait);

private:
  int signal_descriptor_;
  Terminal& terminal_;
  std::string buffer_;
  bool closed_ = false;
};

}  // namespace app::sandbox
