#include "rt/terminal.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/text.h"

namespace tovra::rt {

bool is_terminal(int fd) noexcept {
  static const bool terminal[] = {false, ::isatty(1) == 1, ::isatty(2) == 1};
  return (fd == 1 || fd == 2) && terminal[fd];
}

std::string for_stream(int fd, std::string text) { return is_terminal(fd) ? text::escape_controls(text) : text; }

namespace {

// The signals that end a process by default and that a user sends from the
// terminal or the system sends when the terminal goes away, and Ctrl-Z.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

// The terminal's settings before the guard, and whether a guard is alive.
// Written before any handler is installed, read by the handlers.
termios g_saved;
std::atomic<bool> g_quiet{false};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

void echo_off() noexcept {
  termios quiet = g_saved;
  quiet.c_lflag &= ~tcflag_t(ECHO | ECHONL);
  (void)::tcsetattr(0, TCSANOW, &quiet);
}

// Puts the settings back. Unless the secret was read in full, what was typed
// and not read goes first: left in the terminal's input, the shell would
// read it next, echo on, as the start of its command line (and its history).
// A discard, not TCSAFLUSH, which would wait for output that a stopped
// terminal never sends.
void restore_terminal(bool discard_unread) noexcept {
  if (discard_unread) (void)::tcflush(0, TCIFLUSH);
  (void)::tcsetattr(0, TCSANOW, &g_saved);
}

bool install(int signo, void (*handler)(int)) noexcept {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(signo, &sa, nullptr) == 0;
}

// The signal, raised again from within its handler, stays blocked until the
// handler returns; then its earlier action (ending or stopping the process)
// takes place with the terminal already restored. A stop keeps what was
// typed: after fg the key is read on.
void on_watched(int signo) {
  const int saved = errno;
  restore_terminal(signo != SIGTSTP);
  (void)::sigaction(signo, &g_previous[signo], nullptr);
  (void)::raise(signo);
  errno = saved;
}

// After Ctrl-Z and fg the key is still being read: unseen again.
void on_continue(int) {
  const int saved = errno;
  if (g_quiet.load()) {
    if (g_installed[SIGTSTP]) (void)install(SIGTSTP, on_watched);
    echo_off();
  }
  errno = saved;
}

}  // namespace

EchoOff::EchoOff() noexcept {
  if (g_quiet.load() || ::tcgetattr(0, &g_saved) != 0) return;
  g_quiet.store(true);
  for (int signo : kWatched) {
    // An ignored signal stays ignored: whoever started us (nohup, a
    // background job) asked for that.
    if (::sigaction(signo, nullptr, &g_previous[signo]) != 0 || g_previous[signo].sa_handler == SIG_IGN) continue;
    g_installed[signo] = install(signo, on_watched);
  }
  if (::sigaction(SIGCONT, nullptr, &g_previous[SIGCONT]) == 0) g_installed[SIGCONT] = install(SIGCONT, on_continue);
  active_ = true;
  echo_off();
}

void EchoOff::read_in_full() noexcept { read_in_full_ = true; }

EchoOff::~EchoOff() {
  if (!active_) return;
  g_quiet.store(false);
  restore_terminal(!read_in_full_);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
    if (!g_installed[signo]) continue;
    (void)::sigaction(signo, &g_previous[signo], nullptr);
    g_installed[signo] = false;
  }
}

}  // namespace tovra::rt
