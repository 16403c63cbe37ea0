// Running one blocking operation off the waiting thread.
//
// A call that may sleep in the kernel (a file-system or SQLite call on a
// disk that stops answering, a llama.cpp or ONNX Runtime call) runs as a job
// on a shared pool of blocking workers while its caller waits cancellably.
// A waiter that is cancelled leaves at once; its job is abandoned: one that
// has not started never starts, one that runs sees its scope stopped (at its
// next cancellable wait or check_cancelled(), so a transaction rolls back
// instead of committing) and ends on its own when the call it is in returns.
//
// Jobs that touch one folder can go through that folder's Lane, which lets
// only a few of them hold a worker at once: a disk that has stopped
// answering then holds those few, and the jobs behind them wait on their
// waiters' side, cancellably, instead of filling the pool and stalling work
// on other disks.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/cancel.h"

namespace tovra::rt {

namespace detail {

// Queues `job` on the shared pool of blocking workers (started on demand,
// ended when idle). Throws tovra::Error if no worker can be started and none
// is free.
void submit_blocking(std::function<void()> job);

template <class T>
struct OffloadState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Event done;
  std::mutex mu;
  std::optional<Value> value;
  std::exception_ptr error;
};

struct LaneState;

// Waits, cancellably, for a free place in `lane`; release_lane gives it back.
void enter_lane(LaneState& lane);
void release_lane(LaneState& lane) noexcept;

}  // namespace detail

// The jobs of one folder. Every Lane made for the same key (a folder's path
// as given, not resolved: resolving could itself block) shares one set of
// places while any of them lives. Copyable, thread-safe. A default Lane is no
// lane: its jobs go to the pool at once.
class Lane {
 public:
  // How many jobs of one lane may hold a worker at once.
  static constexpr int kWidth = 4;

  Lane() = default;
  // The lane of `key`.
  static Lane of(std::string_view key);

  const std::shared_ptr<detail::LaneState>& state() const noexcept { return state_; }

 private:
  explicit Lane(std::shared_ptr<detail::LaneState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LaneState> state_;
};

// Runs `job` on a blocking worker and returns at once, without a way to wait
// for it: the job must own what it uses and report its result itself (over
// a channel, say), and must not throw. Nothing cancels it. Throws
// tovra::Error if no worker can be started and none is free.
inline void spawn_blocking(std::function<void()> job) { detail::submit_blocking(std::move(job)); }

// True on a blocking worker, inside one of its jobs: a call made here may
// wait for its disk, since waiting is what the worker is for.
bool on_blocking_worker() noexcept;

// How long a cleanup holds a caller whose scope is stopped (a cancel, a
// deadline, the end of input), and one that is unwinding a failure: far
// longer than a close or an unlink takes on a disk that answers.
inline constexpr auto kStoppedCleanupWait = std::chrono::milliseconds(200);
inline constexpr auto kFailedCleanupWait = std::chrono::seconds(1);

// What a cleanup must wait for before it runs.
enum class CleanupOrder {
  any,            // nothing: it runs as soon as a worker of its lane's
                  // cleanups takes it
  after_earlier,  // every earlier cleanup of its lane: a lock given up only
                  // once the files it guards are gone
  at_once,        // nothing at all, not even a worker of its lane's
                  // cleanups: the unlock of a lock given up at once, which
                  // must not wait behind closes the disk holds
};

// Runs the cleanup `job` (closing a descriptor, removing a file, giving up
// a lock) for a folder of `lane`. Never throws and never lets a sleeping
// disk hold its caller's end. At most Lane::kWidth cleanups of one lane run
// at once, each on a blocking worker, started in the order they come;
// they do not take the lane's places, so they never wait behind its stuck
// jobs. A cleanup at_once is none of those kWidth: it starts at once on a
// blocking worker of its own, also while they are all stuck. A lane whose
// disk stops answering thus holds kWidth workers for its cleanups, and one
// more for each cleanup at_once the disk holds (each the unlock of a lock
// taken in its folder: no more than the locks held there). Cleanups run
// whatever happens to their caller. `job` must own what it uses and must
// not throw. The caller waits for its job: cancellably, and then at most
// kStoppedCleanupWait once its scope is stopped; at most kFailedCleanupWait
// while an exception unwinds; at most kStoppedCleanupWait in the last steps
// of the process (begin_process_end); not at all while an earlier cleanup
// of the lane (for one at_once, an earlier one at_once) is still unfinished
// after its own caller stopped waiting (the disk is not answering). On a
// blocking worker the job runs at once, on the caller's thread.
void clean_up(const Lane& lane, std::function<void()> job, CleanupOrder order = CleanupOrder::any) noexcept;

// For the last steps of the process (releasing every model before it
// ends): from now on a cleanup's caller waits for its job at most
// kStoppedCleanupWait, as one whose scope is stopped, so that a disk that
// does not answer cannot hold the end.
void begin_process_end() noexcept;

// For the end of the process: starts every cleanup still waiting for a
// worker, so that each reaches its disk, and waits until all have finished,
// at most `bound`. Cleanups that come later start at once too, and their
// callers wait as in the last steps (begin_process_end). A call the
// disk has taken is finished by it once it answers, even after the process
// has ended (which then waits for it in the kernel). One the disk has not
// taken yet is dropped when the process ends: a partial file it was to
// remove then stays, as after a killed process, and the next install of
// that file starts it afresh.
void finish_cleanups(Clock::duration bound) noexcept;

// Runs `fn()` on a blocking worker and waits, cancellably, for its result
// (or rethrows what it threw). With a `lane`, first waits (cancellably) for
// a place in it, which the job keeps until it ends.
//
// A waiter that is cancelled stops waiting at once and throws Cancelled, and
// the job is abandoned: if no worker has picked it up yet it never runs,
// else it runs on under a scope of its own that is stopped now, and its
// result is dropped. `fn` must therefore own (capture by value) what it
// uses. A caller whose scope is stopped already throws Cancelled at once and
// `fn` never runs: an aborted install must not start its rename afterwards.
// Use it for one operation at a time (one file read, write or sync, one
// native call, one transaction), and keep guards on the waiting side.
template <class Fn>
auto offload(const Lane& lane, Fn&& fn) -> std::invoke_result_t<std::decay_t<Fn>&> {
  using T = std::invoke_result_t<std::decay_t<Fn>&>;
  check_cancelled();
  auto st = std::make_shared<detail::OffloadState<T>>();
  auto work = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(fn));
  const CancelToken job_scope = CancelToken::root();
  std::shared_ptr<detail::LaneState> place = lane.state();
  if (place) detail::enter_lane(*place);
  try {
    detail::submit_blocking([st, work, job_scope, place] {
      std::optional<typename detail::OffloadState<T>::Value> value;
      std::exception_ptr error;
      if (!job_scope.stopped()) {
        try {
          CancelScope own(job_scope);
          if constexpr (std::is_void_v<T>) {
            (*work)();
            value.emplace();
          } else {
            value.emplace((*work)());
          }
        } catch (...) {
          error = std::current_exception();
        }
      }
      if (place) detail::release_lane(*place);
      {
        std::lock_guard lock(st->mu);
        st->value = std::move(value);
        st->error = error;
      }
      st->done.set();
    });
  } catch (...) {
    if (place) detail::release_lane(*place);
    throw;
  }
  try {
    st->done.wait();
  } catch (const Cancelled&) {
    job_scope.cancel("abandoned");
    throw;
  }
  std::lock_guard lock(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

// offload() with no lane.
template <class Fn>
auto offload(Fn&& fn) -> std::invoke_result_t<std::decay_t<Fn>&> {
  return offload(Lane(), std::forward<Fn>(fn));
}

}  // namespace tovra::rt
