// Owned file descriptors and cancellable reads and writes on them.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace tovra::rt {

// Owns one file descriptor and closes it when destroyed. Move-only; -1 is
// "none". Not thread-safe (like an int).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the current descriptor (errors ignored) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Points `fd` at /dev/null (a dup2 of the process's own descriptor of it,
// opened on first use above 2, close-on-exec, and never closed), so that a
// standard stream is let go of while its number stays taken: a descriptor
// made later never lands on 0, 1 or 2. Async-signal-safe. False when
// /dev/null cannot be opened.
bool point_at_null(int fd) noexcept;
// Opens that descriptor now, if it is not open yet: done at the start, so
// that letting go at the end never needs a free descriptor.
void open_null() noexcept;

// Adds O_NONBLOCK to `fd`'s file status flags. Throws tovra::Error with the OS
// error text.
void set_nonblocking(int fd);

// One read of `fd` into `buf`, waiting (cancellably, through rt::poll) while
// the descriptor would block. Returns the count read; 0 means end of input.
// Works for blocking and non-blocking descriptors alike. Throws tovra::Error
// whose message is the OS error text, or Cancelled.
size_t read_some(int fd, std::span<char> buf);

// Writes all of `data` to `fd`, looping over partial writes, EINTR and
// EAGAIN (waiting cancellably). Throws tovra::Error whose message is the OS
// error text (EPIPE included: SIGPIPE is ignored by the process), "failed to
// write whole buffer" when a write accepts 0 bytes, or Cancelled; after a
// throw an unknown prefix of `data` was written.
void write_all(int fd, std::string_view data);

}  // namespace tovra::rt
