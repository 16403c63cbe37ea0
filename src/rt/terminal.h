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
// terminal. Line editing, Ctrl-D and Ctrl-C work as before, and so does a
// resize of the window. The settings echo is turned off from, and that are
// put back, are those the terminal has while the process is its foreground
// job: started in the background, the guard stops the process (as a read
// there would) and touches the terminal only after fg, not under the
// settings a shell's line editor had meanwhile; where nothing stops it
// there, it never touches the terminal (read_to_end). They are put back when
// the guard ends, also when SIGINT, SIGTERM, SIGHUP or SIGQUIT ends the
// process (their handlers restore the settings, then end it by the signal's
// earlier action) and when Ctrl-Z, SIGTSTP, SIGTTIN or SIGTTOU stops it, as
// readpassphrase does: after the stop the settings are taken afresh and
// echo is off again. A process group in the foreground that the kernel does
// not stop (an orphaned one, as when the command is its terminal's first
// process, under `ssh -t` or `exec`) goes through the same, echo off again
// at once. A signal ignored at the start stays ignored (SIGCONT is only
// counted). Whatever was typed and not read is discarded first, at each of
// these signals and at the guard's end unless read_to_end() returned: a
// half-typed secret must not become the shell's next input. A stop is taken
// while read_to_end() waits, or else at the guard's end. One guard at a time
// per process; not thread-safe.
class EchoOff {
 public:
  EchoOff() noexcept;
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // Whether standard input is a terminal, for read_to_end(): its echo off,
  // unless nothing stops the process in the background (read_to_end).
  bool active() const noexcept { return active_; }

  // While active(): the key typed at the terminal, read to its end (Ctrl-D
  // at the start of a line), whole or not at all. After a stop (or a stop
  // signal that stopped nothing), what was read before it is dropped (the
  // terminal has discarded the rest), what was typed since fg too, and the
  // key is read anew from its start, once standard error has said so. In
  // the terminal's usual line mode, a line as long as the terminal holds
  // (4,095 bytes on Linux) may be the start of a longer key, the rest
  // dropped by the terminal: it throws tovra::Error "The key is too long to
  // type at a terminal. Pipe it on standard input instead.". A failed read
  // throws tovra::Error with the OS error text. In the background where
  // nothing stops the process (its group orphaned, as when the shell that
  // started it has gone, or SIGTTIN ignored or blocked), at the start or once
  // continued after a stop, it throws tovra::Error "The key is read with the
  // command in the terminal's foreground. Run it in the foreground, or pipe
  // the key on standard input." at once, as readpassphrase fails there: the
  // terminal's settings and input untouched, nothing written to it, what was
  // read dropped. What is typed after the end is left for the next reader of
  // the terminal.
  std::string read_to_end();

 private:
  bool active_ = false;
  bool in_background_ = false;
  bool read_in_full_ = false;
};

}  // namespace tovra::rt
