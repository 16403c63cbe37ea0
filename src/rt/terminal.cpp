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
// terminal or the system sends when the terminal goes away, and Ctrl-Z.
constexpr int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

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

// The terminal's settings before the guard, and whether a guard is alive.
// Written before any handler is installed, read by the handlers.
termios g_saved;
std::atomic<bool> g_quiet{false};
struct sigaction g_previous[NSIG];
bool g_installed[NSIG];

// A stop under way, the stops that fg has ended, and the event that wakes
// the reader of the key when one ends (-1: none).
std::atomic<bool> g_stopping{false};
std::atomic<unsigned> g_stops{0};
std::atomic<int> g_woken{-1};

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
// takes place with the terminal already restored. A stop discards the
// unread input too: Ctrl-Z has the terminal do it, SIGTSTP sent from
// outside does not.
void on_watched(int signo) {
  const int saved = errno;
  if (signo == SIGTSTP) g_stopping.store(true);
  restore_terminal(true);
  (void)::sigaction(signo, &g_previous[signo], nullptr);
  (void)::raise(signo);
  errno = saved;
}

// After Ctrl-Z and fg the key is still being read: unseen again, and typed
// again from its start.
void on_continue(int) {
  const int saved = errno;
  if (g_quiet.load()) {
    if (g_installed[SIGTSTP]) (void)install(SIGTSTP, on_watched);
    echo_off();
    if (g_stopping.exchange(false)) {
      g_stops.fetch_add(1);
      const uint64_t one = 1;
      if (const int woken = g_woken.load(); woken >= 0) (void)!::write(woken, &one, sizeof one);
    }
  }
  errno = saved;
}

// Whether a stop has ended since `seen` was taken. If so, takes it: drops
// `text` and what was typed since fg, then asks for the key again.
bool stop_ended(unsigned& seen, std::string& text) noexcept {
  const unsigned stops = g_stops.load();
  if (stops == seen) return false;
  seen = stops;
  text.clear();
  (void)::tcflush(0, TCIFLUSH);
  (void)!::write(2, kTypeAgain.data(), kTypeAgain.size());
  return true;
}

}  // namespace

EchoOff::EchoOff() noexcept {
  if (g_quiet.load() || ::tcgetattr(0, &g_saved) != 0) return;
  g_quiet.store(true);
  g_stopping.store(false);
  g_woken.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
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

std::string EchoOff::read_to_end() {
  std::string text;
  char buf[8192];
  unsigned seen = g_stops.load();
  for (;;) {
    // Waits for a line, or for fg after a stop (without an event: for the
    // next line).
    pollfd ready[] = {{0, POLLIN, 0}, {g_woken.load(), POLLIN, 0}};
    rt::poll(ready);
    if (ready[1].revents != 0) {
      uint64_t count;
      (void)!::read(ready[1].fd, &count, sizeof count);
    }
    if (stop_ended(seen, text) || ready[0].revents == 0) continue;
    const ssize_t n = ::read(0, buf, sizeof buf);
    // A stop while the line was read: it may be from before the stop, or
    // typed after fg before the key was asked for again.
    if (stop_ended(seen, text)) continue;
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
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT}) {
    if (!g_installed[signo]) continue;
    (void)::sigaction(signo, &g_previous[signo], nullptr);
    g_installed[signo] = false;
  }
  if (const int woken = g_woken.exchange(-1); woken >= 0) ::close(woken);
}

}  // namespace tovra::rt
