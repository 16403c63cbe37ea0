// Reused worker threads, shared by tasks and blocking offloads.
//
// A fresh thread costs more than its start: its stack is faulted in page by
// page and unmapped again at its end, which disturbs every CPU the process
// runs on. Workers therefore wait for the next job instead of ending.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tovra::rt::detail {

struct PoolLimits {
  // Most workers at once; 0 for no limit.
  size_t max_workers = 0;
  // Idle workers kept without a time limit; more than that end after `idle`.
  size_t keep_idle = 0;
  std::chrono::milliseconds idle{10'000};
  // When no worker is free and none can be started: true queues the job for
  // the next worker that frees up, false refuses it.
  bool queue_when_full = false;
};

// A pool of workers started on demand. Never destroyed (see pool.cpp): a
// worker may still be running when the process ends.
class WorkerPool {
 public:
  // Workers are named `name` until a job names them otherwise; a job that
  // cannot be placed fails with `failure_message`.
  WorkerPool(std::string name, PoolLimits limits, std::string failure_message);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `job` to an idle worker, or starts one for it. `job` must not throw.
  // Throws tovra::Error (the failure message with the OS cause) when the job
  // can neither run nor, where the limits allow it, wait in the queue.
  void submit(std::function<void()> job);

  // True when the calling thread is one of this pool's workers.
  bool owns_current_thread() const noexcept;

  // For the idle trim (rt/memory.h): asks every worker of every pool to
  // give back the free top of its thread's malloc arena
  // (rt::give_back_arena_top), an idle one at once, a busy one after its
  // job. Does not wait for them. Never throws; thread-safe.
  static void give_back_arena_tops() noexcept;

 private:
  struct State;
  struct ForkGuard;
  State* state_;
};

// The pool of tasks: grows without limit, so a blocked task never holds back
// another one.
WorkerPool& task_pool();

}  // namespace tovra::rt::detail
