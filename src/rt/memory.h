// Giving back, once a long-lived role is idle, the memory its requests took.
//
// glibc keeps what a thread frees in that thread's arena, for its next
// allocations; only the top of an arena beyond M_TRIM_THRESHOLD goes back to
// the system on its own. A large request (a model listing near its bound)
// frees hundreds of MB in the middle of the arenas of the threads that did
// the work, and the process keeps them, resident, long after it is idle
// again. The idle trim hands them back once no request is in progress, and
// only when the process has grown, so that ordinary requests keep the few MB
// per arena they reuse: malloc_trim(0) for the free memory inside every
// arena and the top of the main one, and each pooled worker for the top of
// its own thread's arena, which malloc_trim leaves (it trims the top of the
// main arena only, after it has merged the free chunks into every top).
#pragma once

#include <cstddef>

namespace tovra::rt {

// How long the process must stay without a request in progress before the
// idle trim looks at its size; a request that starts meanwhile postpones it.
inline constexpr int kIdleTrimMomentMs = 400;
// The growth of the anonymous resident size over the size the process had
// when it was last idle (or last trimmed) that makes the idle trim give
// memory back.
inline constexpr std::size_t kIdleTrimGrowth = 8u << 20;
// The growth over the size right after the last trim (or at the start)
// that makes it give memory back also when it came a little at a time.
inline constexpr std::size_t kIdleTrimCreep = 32u << 20;

// Starts the idle trim of this process: a worker of its own ("idle-trim")
// that, each time no RequestInProgress has been held for
// kIdleTrimMomentMs, reads the process's anonymous resident size
// (/proc/self/statm) and calls malloc_trim(0) when it has grown by more than
// kIdleTrimGrowth since the last such look, or by more than kIdleTrimCreep
// since the last trim, and then asks the pooled workers to give back the
// tops of their arenas (detail::WorkerPool::give_back_arena_tops); then it
// notes the size. It never trims once the process is ending
// (rt::process_ending). For the start of a long-lived role (the agent, the
// loopback model server, the resident decision session); a second call does
// nothing. Never throws: without a thread for it, the process keeps what it
// frees, as before. Thread-safe.
void start_idle_trim() noexcept;

// Gives back to the system the free top of the calling thread's malloc
// arena, beyond M_TRIM_THRESHOLD: glibc does so at the free of a block of
// 64 KiB or more, which also merges the arena's small free blocks first.
// For the worker threads; cheap when there is nothing to give. Never throws.
void give_back_arena_top() noexcept;

// The anonymous resident size of this process in bytes (resident minus
// shared, from /proc/self/statm), or 0 when it cannot be read.
std::size_t anonymous_resident_size() noexcept;

// Held by a long-lived role around one request, from its first byte to its
// reply written out: while any is held, the idle trim waits. Cheap (a short
// lock), and the same whether or not the idle trim was started. Movable, so
// that it can travel with the request to the thread that answers it; a
// moved-from guard holds nothing. Never throws; thread-safe.
class RequestInProgress {
 public:
  RequestInProgress() noexcept;
  ~RequestInProgress();
  RequestInProgress(RequestInProgress&& other) noexcept : held_(other.held_) { other.held_ = false; }
  RequestInProgress& operator=(RequestInProgress&&) = delete;
  RequestInProgress(const RequestInProgress&) = delete;
  RequestInProgress& operator=(const RequestInProgress&) = delete;

 private:
  bool held_ = true;
};

}  // namespace tovra::rt
