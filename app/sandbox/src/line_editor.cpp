#include "line_editor.hpp"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "chat_text.hpp"

namespace app::sandbox {

namespace {

constexpr int kHistoryLines = 500;
constexpr char kEndOfInput = '\x04';  // Ctrl-D, passed through as a key in unbuffered mode

// libedit decodes keys and measures the prompt by the locale's character set; the bot's texts
// are UTF-8, so a "C" locale would show them as escapes.
void use_utf8_characters() {
  if (std::setlocale(LC_CTYPE, "") != nullptr &&
      std::string_view(nl_langinfo(CODESET)) == "UTF-8") {
    return;
  }
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

}  // namespace

LineEditor::LineEditor(std::string prompt) : prompt_(std::move(prompt)) {
  use_utf8_characters();
  history_ = history_init();
  editor_ = el_init("stars-bot", stdin, stdout, stderr);
  if (history_ == nullptr || editor_ == nullptr) {
    if (editor_ != nullptr) el_end(editor_);
    if (history_ != nullptr) history_end(history_);
    throw std::runtime_error("the line editor cannot start on this terminal");
  }
  HistEvent event;
  history(history_, &event, H_SETSIZE, kHistoryLines);
  history(history_, &event, H_SETUNIQUE, 1);
  el_set(editor_, EL_CLIENTDATA, this);
  el_set(editor_, EL_EDITOR, "emacs");
  el_set(editor_, EL_HIST, history, history_);
  el_set(editor_, EL_PROMPT, &LineEditor::prompt_of);
  el_set(editor_, EL_SIGNAL, 0);  // Ctrl-C and SIGTERM are the sandbox's (StopSignals)
  el_source(editor_, nullptr);    // the person's ~/.editrc, as every libedit program reads it
  el_set(editor_, EL_UNBUFFERED, 1);
}

LineEditor::~LineEditor() {
  el_end(editor_);  // gives the terminal its settings back
  history_end(history_);
}

const char* LineEditor::prompt_of(EditLine* editor) {
  void* data = nullptr;
  el_get(editor, EL_CLIENTDATA, &data);
  return static_cast<const LineEditor*>(data)->prompt_.c_str();
}

LineEditor::Key LineEditor::read(std::string& line) {
  int count = 0;
  const char* typed = el_gets(editor_, &count);
  if (typed == nullptr || count < 0) return Key::end;
  const std::string_view text(typed, static_cast<std::size_t>(count));
  if (text == std::string_view(&kEndOfInput, 1)) return Key::end;
  if (text.empty() || text.back() != '\n') return Key::typing;
  line = trimmed(text);
  // A fresh line for the next key: leaving unbuffered mode and coming back starts one.
  el_set(editor_, EL_UNBUFFERED, 0);
  el_set(editor_, EL_UNBUFFERED, 1);
  if (!line.empty()) {
    HistEvent event;
    history(history_, &event, H_ENTER, line.c_str());
  }
  return Key::line;
}

void LineEditor::hide_line() {
  std::fputs("\r\x1b[K", stdout);  // to the line's start, and clear it
  std::fflush(stdout);
}

void LineEditor::show_line() { el_set(editor_, EL_REFRESH); }

}  // namespace app::sandbox
