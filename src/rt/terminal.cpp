#include "rt/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <string_view>

#include "rt/cancel.h"
#include "support/error.h"
#include "support/text.h"

namespace tovra::rt {

bool is_terminal(int fd) noexcept {
  static const bool terminal[] = {false, ::isatty(1) == 1, ::isatty(2) == 1};
  return (fd == 1 || fd == 2) && terminal[fd];
}

std::string for_stream(int fd, std::string text) { return is_terminal(fd) ? text::escape_controls(text) : text; }

namespace {

// The signals that end a process by default and that a user sends from the
// terminal or the system sends when the terminal goes away.
constexpr int kEnding[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signals that stop it by default: Ctrl-Z, and what the terminal sends
// a job in the background that reads it or changes its settings; any of
// them may come from outside too.
constexpr int kStopping[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// The longest line the terminal's usual mode holds, its end aside: Linux
// keeps 4,095 bytes and drops or overwrites what is typed after them.
#if defined(__linux__)
constexpr size_t kLineLimit = 4095;
#else
constexpr size_t kLineLimit = MAX_CANON - 1;
#endif

constexpr std::string_view kTypeAgain =
    "tovra: Stopped before the whole key was read. Type the key again from its start.\n";
constexpr const char* kTooLong = "The key is too long to type at a terminal. Pipe it on standard input instead.";
constexpr const char* kInBackground =
    "The key is read with the command in the terminal's foreground. Run it in the foreground, or pipe the key on "
    "standard input.";

// The terminal's settings to put back, and whether the terminal has ours
// (echo off) now. g_saved is written only while g_changed is false, which
// the handlers read first.
termios g_saved;
std::atomic<bool> g_changed{false};
// Whether a guard is alive, and the actions its handlers took over.
std::atomic<bool> g_quiet{false};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

// A stop signal caught and not yet taken (0: none), the SIGCONTs seen, and
// the event that wakes the reader of the key for either (-1: none).
std::atomic<int> g_stop{0};
std::atomic<unsigned> g_continued{0};
std::atomic<int> g_woken{-1};

void wake() noexcept {
  const uint64_t one = 1;
  if (const int woken = g_woken.load(); woken >= 0) (void)!::write(woken, &one, sizeof one);
}

// Whether this process's group is the terminal's foreground job, or the
// terminal is not its controlling terminal (no job control then). A job in
// the background leaves the terminal alone: its settings and input are the
// foreground's, the shell's line editor's among them.
bool in_foreground() noexcept {
  const pid_t foreground = ::tcgetpgrp(0);
  return foreground < 0 || foreground == ::getpgrp();
}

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
  if (!g_changed.load() || !in_foreground()) return;
  if (discard_unread) (void)::tcflush(0, TCIFLUSH);
  (void)::tcsetattr(0, TCSANOW, &g_saved);
}

bool install(int signo, void (*handler)(int), int flags) noexcept {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return ::sigaction(signo, &sa, nullptr) == 0;
}

// The signal, raised again from within its handler, stays blocked until the
// handler returns; then its earlier action ends the process with the
// terminal already restored.
void on_ending(int signo) {
  const int saved = errno;
  restore_terminal(true);
  (void)::sigaction(signo, &g_previous[signo], nullptr);
  (void)::raise(signo);
  errno = saved;
}

// A stop is taken by the reader of the key (stop_by), as readpassphrase
// does: installed without SA_RESTART, the signal also ends a read under way.
void on_stop(int signo) {
  const int saved = errno;
  g_stop.store(signo);
  wake();
  errno = saved;
}

void on_continue(int) {
  const int saved = errno;
  g_continued.fetch_add(1);
  wake();
  errno = saved;
}

// Stops the process by `signo`'s earlier action, with the terminal's
// settings back and what was typed and not read discarded (Ctrl-Z has the
// terminal do that, a signal from outside does not), and returns once it is
// continued; at once when nothing stops it: in an orphaned group (the
// terminal's first process, as under `ssh -t`) the kernel drops the stop, and
// a signal may have been ignored. Whether a SIGCONT came.
bool stop_by(int signo) noexcept {
  // Restored before it is marked: an ending signal in between restores too.
  restore_terminal(true);
  g_changed.store(false);
  const unsigned continued = g_continued.load();
  // SIGCONT unblocked meanwhile, so that its handler counts the continue
  // before raise() returns.
  sigset_t cont, mask;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  (void)::pthread_sigmask(SIG_UNBLOCK, &cont, &mask);
  (void)::sigaction(signo, &g_previous[signo], nullptr);
  (void)::raise(signo);
  if (g_installed[signo]) (void)install(signo, on_stop, 0);
  (void)::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  return g_continued.load() != continued;
}

// Turns echo off once the process is the terminal's foreground job (until
// then it stops, as a read from the background would stop it): from the
// settings the terminal has then when `afresh`, else from those saved.
// Fresh settings are the foreground's, not those a line editor had while
// the job started in the background or the shell had while it was stopped.
// False, the terminal untouched, when the process is in the background and
// nothing stops it there. That is asked of the kernel itself: SIGTTIN
// raised by its earlier action stops the process only where a read from the
// background would, and not when it is ignored, blocked or the group is
// orphaned (which the kernel alone knows for sure: /proc may hide the
// group's other processes and their parents, and they change meanwhile).
// Not continued and still in the background, nothing stopped it.
bool take_terminal(bool afresh) noexcept {
  while (!in_foreground()) {
    if (!stop_by(SIGTTIN) && !in_foreground()) return false;
  }
  if (termios now; afresh && ::tcgetattr(0, &now) == 0) g_saved = now;
  g_changed.store(true);
  echo_off();
  return true;
}

}  // namespace

EchoOff::EchoOff() noexcept {
  if (g_quiet.load() || ::tcgetattr(0, &g_saved) != 0) return;
  g_quiet.store(true);
  g_stop.store(0);
  g_woken.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto take_over = [](int signo, void (*handler)(int), int flags) {
    // An ignored signal stays ignored: whoever started us (nohup, a
    // background job) asked for that.
    if (::sigaction(signo, nullptr, &g_previous[signo]) != 0 || g_previous[signo].sa_handler == SIG_IGN) return;
    g_installed[signo] = install(signo, handler, flags);
  };
  for (int signo : kEnding) take_over(signo, on_ending, SA_RESTART);
  for (int signo : kStopping) take_over(signo, on_stop, 0);
  // SIGCONT is counted even when ignored (ignored or not, it continues the
  // process and does nothing else): its count tells a stop from a stop
  // signal that stopped nothing.
  (void)::sigaction(SIGCONT, nullptr, &g_previous[SIGCONT]);
  g_installed[SIGCONT] = install(SIGCONT, on_continue, SA_RESTART);
  active_ = true;
  in_background_ = !take_terminal(true);
}

std::string EchoOff::read_to_end() {
  if (in_background_) throw Error(kInBackground);
  std::string text;
  char buf[8192];
  unsigned continued = g_continued.load();
  for (;;) {
    if (const int signo = g_stop.exchange(0)) {
      // What was read is dropped (the terminal has discarded the rest), and
      // so is what was typed after fg before the key is asked for again.
      text.clear();
      stop_by(signo);
      if (!take_terminal(true)) throw Error(kInBackground);
      (void)::tcflush(0, TCIFLUSH);
      (void)!::write(2, kTypeAgain.data(), kTypeAgain.size());
      continued = g_continued.load();
      continue;
    }
    if (g_continued.load() != continued) {
      // Continued after a stop that could not be caught (SIGSTOP): the
      // shell may have put echo back on.
      continued = g_continued.load();
      if (!take_terminal(false)) throw Error(kInBackground);
      continue;
    }
    // Waits for a line, or for a signal (without an event: for the next
    // line).
    pollfd ready[] = {{0, POLLIN, 0}, {g_woken.load(), POLLIN, 0}};
    rt::poll(ready);
    if (ready[1].revents != 0) {
      uint64_t count;
      (void)!::read(ready[1].fd, &count, sizeof count);
    }
    if (g_stop.load() != 0 || ready[0].revents == 0) continue;
    const ssize_t n = ::read(0, buf, sizeof buf);
    // A stop while the line was read: it may be from before the stop.
    if (g_stop.load() != 0) continue;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw Error(os_error_text(errno));
    }
    if (n == 0) break;
    // In line mode a read gives at most one line.
    const size_t line = size_t(n) - (buf[n - 1] == '\n' ? 1 : 0);
    if ((g_saved.c_lflag & ICANON) && line >= kLineLimit) throw Error(kTooLong);
    text.append(buf, size_t(n));
  }
  read_in_full_ = true;
  return text;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  g_quiet.store(false);
  restore_terminal(!read_in_full_);
  g_changed.store(false);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT}) {
    if (!g_installed[signo]) continue;
    (void)::sigaction(signo, &g_previous[signo], nullptr);
    g_installed[signo] = false;
  }
  // A stop asked for as the key was done is taken now, the terminal back.
  if (const int signo = g_stop.exchange(0)) (void)::raise(signo);
  if (const int woken = g_woken.exchange(-1); woken >= 0) ::close(woken);
}

}  // namespace tovra::rt
