/*
 * Turns a call's text and optional newline into gathered writes, repeated until both pieces are
 * out or the descriptor fails. The public methods take the mutex, and write_locked relies on it
 * being held. Both closed_ and error_ are sticky: once either is set, later writes return false
 * without touching the descriptor.
 */
#include "rt/output.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace tovra::rt {

bool Output::write_locked(std::string_view a, std::string_view b) noexcept {
  if (closed_ || error_) return false;
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = 0;
  while (first < 2) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n = ::writev(fd_, parts + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Waits with no timeout and the mutex held, so other writers and close() wait too.
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      try {
        error_.emplace(os_error_text(errno));
      } catch (...) {
        closed_ = true;  // no memory for the text; still drop what follows
      }
      return false;
    }
    if (n == 0) {
      // A write that takes nothing would be retried forever: it is a failure.
      try {
        error_.emplace("failed to write whole buffer");
      } catch (...) {
        closed_ = true;
      }
      return false;
    }
    // Skips what was taken: for "hello" and "\n", n = 3 leaves "lo" at first = 0, while n = 5
    // moves first to 1 with left = 0.
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return true;
}

bool Output::write_line(std::string_view line) noexcept {
  std::lock_guard lock(mu_);
  return write_locked(line, "\n");
}

bool Output::write(std::string_view text) noexcept {
  std::lock_guard lock(mu_);
  return write_locked(text, {});
}

bool Output::write_last_line(std::string_view line) noexcept {
  std::lock_guard lock(mu_);
  bool ok = write_locked(line, "\n");
  // Set even when the write failed, before the lock is released.
  closed_ = true;
  return ok;
}

void Output::close() noexcept {
  std::lock_guard lock(mu_);
  closed_ = true;
}

std::optional<Error> Output::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

Output& stdout_writer() {
  static auto* out = new Output(1);
  return *out;
}

}  // namespace tovra::rt
