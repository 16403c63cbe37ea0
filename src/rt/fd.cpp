#include "rt/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "rt/cancel.h"
#include "support/error.h"

namespace tovra::rt {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

namespace {

// The process's descriptor of /dev/null; -1 until first needed.
std::atomic<int> g_null{-1};

int null_descriptor() noexcept {
  int fd = g_null.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened >= 0 && opened <= 2) {
    // A closed standard stream's number: it is left for that stream.
    const int moved = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    ::close(opened);
    opened = moved;
  }
  if (opened < 0) return -1;
  if (g_null.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);  // another thread opened it first
  return fd;
}

}  // namespace

void open_null() noexcept { (void)null_descriptor(); }

bool point_at_null(int fd) noexcept {
  const int null = null_descriptor();
  return null >= 0 && ::dup2(null, fd) == fd;
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0))
    throw Error(os_error_text(errno));
}

size_t read_some(int fd, std::span<char> buf) {
  for (;;) {
    // Wait first, so that a stopped scope is seen even when data keeps coming.
    wait_fd(fd, POLLIN);
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    throw Error(os_error_text(errno));
  }
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    check_cancelled();
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    // Nothing taken of a non-empty buffer will not change by asking again.
    if (n == 0) throw Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_fd(fd, POLLOUT);
      continue;
    }
    throw Error(os_error_text(errno));
  }
}

}  // namespace tovra::rt
