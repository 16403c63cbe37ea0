// The one writer of a process's standard output.
#pragma once

#include <mutex>
#include <optional>
#include <string_view>

#include "support/error.h"

namespace tovra::rt {

// Writes whole lines to one descriptor. Thread-safe: a line is written under
// the writer's lock, so lines from different threads never interleave, and
// nothing is buffered (each line is out when the call returns). A write that
// would block waits without honouring cancellation, so a line is never cut
// short. After the first failure the writer remembers the error and drops
// everything later.
class Output {
 public:
  // Writes to `fd`, which the caller keeps open (not owned).
  explicit Output(int fd) noexcept : fd_(fd) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes `line` and a "\n". Returns true when all of it was written;
  // false when it failed now or earlier, or the writer was closed.
  bool write_line(std::string_view line) noexcept;
  // Writes `text` as it is (for text that brings its own line ends).
  bool write(std::string_view text) noexcept;
  // Writes `line` and a "\n", then closes the writer, in one step: no other
  // thread's line can follow it.
  bool write_last_line(std::string_view line) noexcept;
  // Drops every later write, without recording an error. Waits for a line
  // in progress to finish.
  void close() noexcept;

  // The first write failure (the OS error text as message), if any.
  std::optional<Error> error() const;

 private:
  bool write_locked(std::string_view a, std::string_view b) noexcept;

  int fd_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<Error> error_;
};

// The process's writer for descriptor 1. Never destroyed.
Output& stdout_writer();

}  // namespace tovra::rt
