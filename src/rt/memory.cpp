#include "rt/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "rt/pool.h"
#include "rt/process.h"
#include "rt/task.h"

namespace tovra::rt {

namespace {

// The count of requests in progress and the idle trim's view of it. Never
// destroyed: the worker and the guards of detached threads may use it
// while the process ends.
struct IdleTrim {
  std::mutex mu;
  std::condition_variable quiet;  // `ended` moved on while the worker sleeps
  std::size_t in_progress = 0;
  std::uint64_t ended = 0;  // how often the count came back to zero
  bool started = false;
  bool waiting = false;  // the worker waits for the next drop to zero

  static IdleTrim& get() {
    static IdleTrim* const state = new IdleTrim;
    return *state;
  }
};

constexpr int kArenaTopMomentMs = 100;
// Below M_MMAP_THRESHOLD's default (128 KiB), so that it comes from the
// arena; at least the 64 KiB whose free makes glibc trim the arena's top.
constexpr std::size_t kArenaTopBlock = 96u << 10;

void trim_when_idle(IdleTrim& state) noexcept {
  std::size_t last_idle = anonymous_resident_size();
  std::size_t last_trimmed = last_idle;
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(state.mu);
      state.waiting = true;
      state.quiet.wait(lock, [&] { return state.in_progress == 0 && state.ended != seen; });
      state.waiting = false;
      seen = state.ended;
    }
    // Not woken by the requests that come meanwhile: a busy process pays
    // for no wake-ups, and the look below tells whether it stayed idle.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdleTrimMomentMs));
    {
      std::lock_guard lock(state.mu);
      if (state.in_progress != 0 || state.ended != seen) continue;
    }
    if (process_ending()) return;
    const std::size_t now = anonymous_resident_size();
    if (now == 0) continue;
    if (now > last_idle + kIdleTrimGrowth || now > last_trimmed + kIdleTrimCreep) {
      malloc_trim(0);
      detail::WorkerPool::give_back_arena_tops();
      // The workers give back their tops a moment later.
      std::this_thread::sleep_for(std::chrono::milliseconds(kArenaTopMomentMs));
      last_trimmed = anonymous_resident_size();
      last_idle = last_trimmed;
    } else {
      last_idle = now;
    }
  }
}

}  // namespace

void give_back_arena_top() noexcept {
  // Through a volatile pointer, so that the pair is not optimised away.
  void* volatile block = std::malloc(kArenaTopBlock);
  std::free(block);
}

std::size_t anonymous_resident_size() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  ssize_t got;
  while ((got = ::read(fd, text, sizeof text - 1)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  // "size resident shared text lib data dt", in pages.
  std::uint64_t fields[3] = {};
  const char* p = text;
  for (std::uint64_t& field : fields) {
    while (*p == ' ') ++p;
    if (*p < '0' || *p > '9') return 0;
    for (; *p >= '0' && *p <= '9'; ++p) field = field * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  if (fields[2] > fields[1]) return 0;
  return static_cast<std::size_t>((fields[1] - fields[2]) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

void start_idle_trim() noexcept {
  IdleTrim& state = IdleTrim::get();
  {
    std::lock_guard lock(state.mu);
    if (state.started) return;
    state.started = true;
  }
  try {
    start_detached("idle-trim", [&state] { trim_when_idle(state); });
  } catch (...) {
    // No thread: the process keeps what it frees, as without the trim.
  }
}

RequestInProgress::RequestInProgress() noexcept {
  IdleTrim& state = IdleTrim::get();
  std::lock_guard lock(state.mu);
  ++state.in_progress;
}

RequestInProgress::~RequestInProgress() {
  if (!held_) return;
  IdleTrim& state = IdleTrim::get();
  std::lock_guard lock(state.mu);
  if (--state.in_progress != 0) return;
  ++state.ended;
  if (state.waiting) state.quiet.notify_one();
}

}  // namespace tovra::rt
