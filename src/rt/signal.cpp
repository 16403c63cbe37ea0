#include "rt/signal.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <utility>

#include "support/error.h"

namespace tovra::rt {

namespace {

constexpr int kMaxSignal = 65;

// One eventfd per signal, made on first install and never closed: a handler
// still running on another thread while a watch ends must never write to a
// descriptor number that was reused. Stored as fd + 1, so 0 means none.
std::atomic<int> g_fd[kMaxSignal];
struct sigaction g_previous[kMaxSignal];
bool g_installed[kMaxSignal];
std::mutex g_mu;

// A hangup ends a role as SIGTERM does, so it is counted on SIGTERM's watch.
int counted_as(int signo) { return signo == SIGHUP ? SIGTERM : signo; }

void on_signal(int signo) {
  int saved = errno;
  int fd = g_fd[counted_as(signo)].load(std::memory_order_relaxed) - 1;
  if (fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  errno = saved;
}

bool ignored(int signo) {
  struct sigaction now {};
  return ::sigaction(signo, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

int fd_for(int signo) {
  int fd = g_fd[signo].load() - 1;
  if (fd >= 0) return fd;
  fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw Error(os_error_text(errno));
  g_fd[signo].store(fd + 1);
  return fd;
}

}  // namespace

SignalWatch::SignalWatch(int signo) {
  std::lock_guard lock(g_mu);
  if (signo <= 0 || signo >= kMaxSignal) throw Error(os_error_text(EINVAL));
  if (g_installed[signo]) throw Error("The signal is already watched.");
  int fd = fd_for(signo);
  uint64_t drained;
  [[maybe_unused]] ssize_t n = ::read(fd, &drained, sizeof drained);  // nothing from earlier watches
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  // An ignored signal is left alone: whoever started us (nohup, a shell's
  // background job, a parent that ignores it) asked us to outlive it.
  if (!ignored(signo)) {
    if (::sigaction(signo, &sa, &g_previous[signo]) < 0) throw Error(os_error_text(errno));
    caught_ = true;
  }
  if (signo == SIGTERM && !g_installed[SIGHUP] && !ignored(SIGHUP)) {
    if (::sigaction(SIGHUP, &sa, &g_previous[SIGHUP]) < 0) {
      int error = errno;
      if (caught_) ::sigaction(signo, &g_previous[signo], nullptr);
      throw Error(os_error_text(error));
    }
    g_installed[SIGHUP] = hangup_ = true;
  }
  g_installed[signo] = true;
  signo_ = signo;
}

SignalWatch::SignalWatch(SignalWatch&& o) noexcept
    : signo_(std::exchange(o.signo_, 0)),
      caught_(std::exchange(o.caught_, false)),
      hangup_(std::exchange(o.hangup_, false)) {}

SignalWatch::~SignalWatch() {
  if (!signo_) return;
  std::lock_guard lock(g_mu);
  if (caught_) ::sigaction(signo_, &g_previous[signo_], nullptr);
  g_installed[signo_] = false;
  if (hangup_) {
    ::sigaction(SIGHUP, &g_previous[SIGHUP], nullptr);
    g_installed[SIGHUP] = false;
  }
}

int SignalWatch::fd() const noexcept { return signo_ ? g_fd[signo_].load() - 1 : -1; }

bool SignalWatch::pending() const noexcept {
  pollfd p{fd(), POLLIN, 0};
  return signo_ && ::poll(&p, 1, 0) == 1;
}

unsigned long SignalWatch::take() noexcept {
  uint64_t count = 0;
  if (signo_ && ::read(fd(), &count, sizeof count) != sizeof count) count = 0;
  return static_cast<unsigned long>(count);
}

void SignalWatch::wait() {
  while (take() == 0) wait_fd(fd(), POLLIN);
}

}  // namespace tovra::rt
