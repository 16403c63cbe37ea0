// Byte sources for the private line protocols: the process's own standard
// input, and a descriptor such as a child's standard output.
#pragma once

#include <cstddef>
#include <span>

#include "rt/fd.h"

namespace tovra::harness_client {

// Something a BufReader reads from. One reader at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Waits (cancellably) until the source is readable, then reads once into
  // `buf` and returns the count; 0 means end of input. Throws tovra::Error
  // (the OS error text) or rt::Cancelled.
  virtual size_t read(std::span<char> buf) = 0;
  // The descriptor to poll for readability.
  virtual int fd() const noexcept = 0;
};

// Descriptor 0, switched to non-blocking mode and waited on with rt::poll, so
// a wait on it is woken as soon as data arrives or the writer closes it, and
// can be cancelled at any time. Works alike for pipes, terminals, regular
// files and /dev/null. A terminal's description, which the shell shares, is
// never changed, whatever ends the process: descriptor 0 is first opened
// again on the terminal, and a terminal that cannot be is left blocking.
// At most one per process, from the start of a role to its end.
class PrivateStdin : public ByteSource {
 public:
  // Adds O_NONBLOCK to descriptor 0 (to its own description, for a
  // terminal). On failure lets go of descriptor 0 (as the destructor does)
  // and throws tovra::Error whose message is the OS error text.
  PrivateStdin();
  // Restores descriptor 0's earlier file status flags (a pipe or a file may
  // be shared too), then lets go of it: it is pointed at /dev/null, so the
  // writer sees it closed while number 0 stays taken (rt::point_at_null).
  ~PrivateStdin() override;
  PrivateStdin(const PrivateStdin&) = delete;
  PrivateStdin& operator=(const PrivateStdin&) = delete;

  size_t read(std::span<char> buf) override;
  int fd() const noexcept override { return 0; }
};

// Puts back descriptor 0's flags as they were before PrivateStdin, if one
// changed them and has not done so itself. For the process's final exit,
// which skips destructors. Async-signal-safe; never throws.
void restore_stdin_flags() noexcept;

// A descriptor owned by the source, such as this process's end of a child's
// standard output. Made non-blocking.
class FdSource : public ByteSource {
 public:
  explicit FdSource(rt::UniqueFd fd);
  size_t read(std::span<char> buf) override;
  int fd() const noexcept override { return fd_.get(); }

 private:
  rt::UniqueFd fd_;
};

}  // namespace tovra::harness_client
