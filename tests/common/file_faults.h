// File-system calls that fail in ways no test machine's file system can be
// made to fail on cue. A test program that includes this header (in exactly
// one of its files) puts its own read(), write(), fsync(), renameat2(),
// unlinkat() and readdir() in front of the system's; while no guard below is
// alive, each passes straight to the system.
//
// - `ZeroWrites`: a write to a descriptor open on a file whose path it
//   matches returns 0 (and fails with EIO after 1000 of them, so that a
//   caller that keeps asking fails its test instead of spinning).
// - `Fault`: a call of one kind on a matching path fails with a chosen
//   errno, every time or the first few times.
// - `Stall`: a call of one kind on a matching path does not return while the
//   guard lives, as on a network share whose server went away (or a disk
//   slow to wake).
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace tovra::test {

// Which files a fault hits: a test of the path a descriptor is open on, or
// of the path argument as the caller passed it (often a bare name).
using PathMatch = bool (*)(std::string_view path);

inline bool is_partial_download(std::string_view path) { return path.ends_with(".partial"); }
inline bool is_temporary_file(std::string_view path) {
  return path.substr(path.rfind('/') + 1).starts_with(".tmp");
}

// ---- writes that take nothing ----

inline std::atomic<PathMatch> zero_write_match{nullptr};
inline std::atomic<int> zero_writes{0};

// Turns the 0-byte writes on for files that `match` accepts, for its lifetime.
struct ZeroWrites {
  explicit ZeroWrites(PathMatch match) {
    zero_writes = 0;
    zero_write_match = match;
  }
  ~ZeroWrites() { zero_write_match = nullptr; }
  ZeroWrites(const ZeroWrites&) = delete;
  ZeroWrites& operator=(const ZeroWrites&) = delete;
};

// The path `fd` is open on matches `match`.
inline bool open_on(int fd, PathMatch match) {
  char link[64];
  char target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && match(std::string_view(target, static_cast<size_t>(n)));
}

inline bool takes_nothing(int fd) {
  const PathMatch match = zero_write_match.load();
  return match != nullptr && open_on(fd, match);
}

// ---- calls that fail ----

enum class FaultCall { fsync, renameat2, unlinkat };

struct FaultState {
  std::atomic<PathMatch> match{nullptr};
  std::atomic<int> errnum{0};
  std::atomic<int> left{0};      // failures still to give
  std::atomic<int> failures{0};  // failures given so far
};

inline FaultState fault_states[3];

// While alive, calls of `call` on paths that `match` accepts fail with
// `errnum`, the first `times` of them; later ones reach the system. One
// guard per kind of call at a time.
class Fault {
 public:
  Fault(FaultCall call, PathMatch match, int errnum, int times = INT_MAX) : state_(fault_states[int(call)]) {
    state_.errnum = errnum;
    state_.left = times;
    state_.failures = 0;
    state_.match = match;
  }
  ~Fault() { state_.match = nullptr; }
  Fault(const Fault&) = delete;
  Fault& operator=(const Fault&) = delete;

  // How many calls this guard has failed.
  int failures() const { return state_.failures.load(); }

 private:
  FaultState& state_;
};

// True, with errno set, when this call is to fail; `matches` tells whether
// the call's path is one the fault names.
template <class Matches>
bool fails(FaultCall call, Matches matches) {
  FaultState& state = fault_states[int(call)];
  const PathMatch match = state.match.load();
  if (match == nullptr || !matches(match)) return false;
  int left = state.left.load();
  do {
    if (left <= 0) return false;
  } while (!state.left.compare_exchange_weak(left, left - 1));
  ++state.failures;
  errno = state.errnum.load();
  return true;
}

// ---- calls that never answer ----

enum class StallCall { read, readdir, fsync, unlinkat };

struct StallState {
  std::atomic<PathMatch> match{nullptr};
  std::mutex mu;
  std::condition_variable cv;
  int held = 0;  // calls held now
  bool released = true;
  bool gave_up = false;
};

inline StallState stall_states[4];

// While alive, calls of `call` on paths that `match` accepts are held, each
// until the guard is released or destroyed. A call held for 30 s is let go
// on its own and marks the guard `gave_up()`, so that code which waits for
// the call fails its test instead of hanging it. The destructor lets every
// held call go and waits until they have left. One guard per kind of call at
// a time.
class Stall {
 public:
  Stall(StallCall call, PathMatch match) : state_(stall_states[int(call)]) {
    std::lock_guard lock(state_.mu);
    state_.released = false;
    state_.gave_up = false;
    state_.match = match;
  }
  ~Stall() {
    release();
    std::unique_lock lock(state_.mu);
    state_.cv.wait(lock, [&] { return state_.held == 0; });
  }
  Stall(const Stall&) = delete;
  Stall& operator=(const Stall&) = delete;

  // Waits until `n` calls are held at once; false if 20 s passed first.
  bool wait_held(int n = 1) {
    std::unique_lock lock(state_.mu);
    return state_.cv.wait_for(lock, std::chrono::seconds(20), [&] { return state_.held >= n; });
  }
  // Calls held now.
  int held() {
    std::lock_guard lock(state_.mu);
    return state_.held;
  }
  // Whether a call was let go because nothing released it in time.
  bool gave_up() {
    std::lock_guard lock(state_.mu);
    return state_.gave_up;
  }
  // Lets the held calls go on to the system, and every later one too.
  void release() {
    state_.match = nullptr;
    std::lock_guard lock(state_.mu);
    state_.released = true;
    state_.cv.notify_all();
  }

 private:
  StallState& state_;
};

// Holds this call while a Stall guard of its kind holds calls on paths that
// `matches` accepts.
template <class Matches>
void stall_if(StallCall call, Matches matches) {
  StallState& state = stall_states[int(call)];
  const PathMatch match = state.match.load();
  if (match == nullptr || !matches(match)) return;
  std::unique_lock lock(state.mu);
  ++state.held;
  state.cv.notify_all();
  if (!state.cv.wait_for(lock, std::chrono::seconds(30), [&] { return state.released; })) state.gave_up = true;
  --state.held;
  state.cv.notify_all();
}

}  // namespace tovra::test

extern "C" ssize_t read(int fd, void* data, size_t size) {
  using namespace tovra::test;
  stall_if(StallCall::read, [&](PathMatch match) { return open_on(fd, match); });
  return ::syscall(SYS_read, fd, data, size);
}

extern "C" struct dirent* readdir(DIR* dir) {
  using namespace tovra::test;
  static const auto system = reinterpret_cast<struct dirent* (*)(DIR*)>(::dlsym(RTLD_NEXT, "readdir"));
  stall_if(StallCall::readdir, [&](PathMatch match) { return open_on(::dirfd(dir), match); });
  return system(dir);
}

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

extern "C" int fsync(int fd) {
  using namespace tovra::test;
  stall_if(StallCall::fsync, [&](PathMatch match) { return open_on(fd, match); });
  if (fails(FaultCall::fsync, [&](PathMatch match) { return open_on(fd, match); })) return -1;
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// Declared noexcept by the C library, as is unlinkat.
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  using namespace tovra::test;
  if (fails(FaultCall::renameat2, [&](PathMatch match) { return match(from); })) return -1;
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  using namespace tovra::test;
  stall_if(StallCall::unlinkat, [&](PathMatch match) { return match(path); });
  if (fails(FaultCall::unlinkat, [&](PathMatch match) { return match(path); })) return -1;
  return static_cast<int>(::syscall(SYS_unlinkat, dir, path, flags));
}
