#include "rt/offload.h"

#include "rt/pool.h"

namespace tovra::rt::detail {

void submit_blocking(std::function<void()> job) {
  // Workers start when a job finds none idle and end after a quiet spell;
  // past the limit, jobs wait for the next free worker.
  static auto* pool = new WorkerPool("blocking", {.max_workers = 64, .keep_idle = 0, .queue_when_full = true},
                                     "Could not start a worker thread");
  pool->submit(std::move(job));
}

}  // namespace tovra::rt::detail
