#pragma once

// Typed lines edited as in a shell, with libedit (BSD licence): arrow keys, Home and End, Ctrl-R,
// and the lines typed before, a key away.

#include <string>

#include <histedit.h>

namespace app::sandbox {

// On standard input and output, which must be a terminal. It reads without blocking for long, one
// key at a time (libedit's unbuffered mode), so that the caller can watch other things meanwhile
// and print above the line being typed. Not for use from two threads at once.
class LineEditor {
public:
  explicit LineEditor(std::string prompt);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  enum class Key { typing, line, end };

  // Reads and handles what standard input has now (call once it is readable): `line` once Enter
  // ends a line (taken into the history when not blank), `end` for Ctrl-D on an empty line or a
  // closed terminal, else `typing`.
  Key read(std::string& line);

  // Around lines printed while a line is being typed: the prompt and that line are wiped, then
  // drawn again under the printed lines.
  void hide_line();
  void show_line();

private:
  static const char* prompt_of(EditLine* editor);

  std::string prompt_;
  History* history_ = nullptr;
  EditLine* editor_ = nullptr;
};

}  // namespace app::sandbox
