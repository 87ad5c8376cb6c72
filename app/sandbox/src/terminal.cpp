#include "terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace app::sandbox {

void Terminal::print(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  const std::lock_guard lock(mutex_);
  if (editor_) editor_->hide_line();
  for (const auto& line : lines) out_ << line << '\n';
  out_.flush();  // a pipe shows nothing otherwise
  if (editor_) editor_->show_line();
}

void Terminal::edit_lines(std::string prompt) {
  const std::lock_guard lock(mutex_);
  out_.flush();
  editor_ = std::make_unique<LineEditor>(std::move(prompt));  // which shows the prompt
}

void Terminal::stop_editing() {
  const std::lock_guard lock(mutex_);
  if (!editor_) return;
  editor_->hide_line();
  editor_.reset();
}

LineEditor::Key Terminal::read_key(std::string& line) {
  const std::lock_guard lock(mutex_);
  return editor_->read(line);
}

InputLines::Status InputLines::next(std::string& line, std::chrono::milliseconds wait) {
  for (;;) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return Status::line;
    }
    if (closed_) {
      if (buffer_.empty()) return Status::end;
      line = std::exchange(buffer_, {});  // a last line without its line end
      return Status::line;
    }
    pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = signal_descriptor_, .events = POLLIN, .revents = 0}};
    const int count = ::poll(ready, 2, static_cast<int>(wait.count()));
    if (count < 0 && errno == EINTR) return Status::idle;
    if (count == 0) return Status::idle;
    if (ready[1].revents != 0) return Status::signal;
    if (ready[0].revents == 0) return Status::idle;
    if (terminal_.edits_lines()) {
      switch (terminal_.read_key(line)) {
        case LineEditor::Key::line: return Status::line;
        case LineEditor::Key::end: closed_ = true; continue;
        case LineEditor::Key::typing: continue;  // more keys may be there; else poll waits
      }
    }
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) return Status::idle;
    if (got <= 0) {
      closed_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace app::sandbox
