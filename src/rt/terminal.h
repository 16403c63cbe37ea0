// What the program does differently when a standard stream is a terminal:
// text from outside is shown without being obeyed, and a secret typed at the
// terminal is not shown.
#pragma once

#include <string>

namespace tovra::rt {

// Whether standard output (`fd` 1) or standard error (`fd` 2) is a terminal.
// Asked once per process: the streams do not change under a running command.
bool is_terminal(int fd) noexcept;

// `text` as it may be written to standard output or standard error: on a
// terminal with text::escape_controls applied, since text from outside (a
// model's answer, a provider's stop reason, an argument echoed back) must
// not retitle the terminal, hide text or write the clipboard; to a pipe or a
// file unchanged.
std::string for_stream(int fd, std::string text);

// While alive, standard input's terminal does not echo what is typed, as
// getpass and `read -s` do; nothing changes when standard input is not a
// terminal. Line editing, Ctrl-D and Ctrl-C work as before. The terminal's
// settings are put back when the guard ends, and also when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT ends the process (their handlers restore the settings,
// then end it by the signal's earlier action) and when Ctrl-Z stops it (echo
// is off again after fg). Whatever was typed and not read is discarded
// first, unless read_in_full() was called: a half-typed secret must not
// become the shell's next input. One guard at a time per process; not
// thread-safe.
class EchoOff {
 public:
  EchoOff() noexcept;
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // The secret was read to its end: what is typed after it is left for the
  // next reader of the terminal.
  void read_in_full() noexcept;

 private:
  bool active_ = false;
  bool read_in_full_ = false;
};

}  // namespace tovra::rt
