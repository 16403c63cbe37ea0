// Writes that accept nothing. No file system here does that, so a test
// program that includes this header (in exactly one of its files) puts its
// own write() in front of the system's: while a `ZeroWrites` is alive, a
// write to a descriptor open on a file whose path it matches returns 0 (and
// fails with EIO after 1000 of them, so that a caller that keeps asking fails
// its test instead of spinning); every other write goes to the system
// unchanged.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string_view>

namespace tovra::test {

// Which files take nothing: a test of the path a descriptor is open on.
using ZeroWriteMatch = bool (*)(std::string_view path);

inline std::atomic<ZeroWriteMatch> zero_write_match{nullptr};
inline std::atomic<int> zero_writes{0};

inline bool is_partial_download(std::string_view path) { return path.ends_with(".partial"); }
inline bool is_temporary_file(std::string_view path) {
  return path.substr(path.rfind('/') + 1).starts_with(".tmp");
}

// Turns the 0-byte writes on for files that `match` accepts, for its lifetime.
struct ZeroWrites {
  explicit ZeroWrites(ZeroWriteMatch match) {
    zero_writes = 0;
    zero_write_match = match;
  }
  ~ZeroWrites() { zero_write_match = nullptr; }
  ZeroWrites(const ZeroWrites&) = delete;
  ZeroWrites& operator=(const ZeroWrites&) = delete;
};

inline bool takes_nothing(int fd) {
  const ZeroWriteMatch match = zero_write_match.load();
  if (match == nullptr) return false;
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && match(std::string_view(target, static_cast<size_t>(n)));
}

}  // namespace tovra::test

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  if (tovra::test::takes_nothing(fd)) {
    if (++tovra::test::zero_writes > 1000) {
      errno = EIO;
      return -1;
    }
    return 0;
  }
  return ::syscall(SYS_write, fd, data, size);
}
