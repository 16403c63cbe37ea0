#include "rt/pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "rt/memory.h"
#include "rt/task.h"
#include "support/error.h"

namespace tovra::rt::detail {

namespace {

// The state of the pool whose worker this thread is, if any.
thread_local const void* worker_of = nullptr;

}  // namespace

// Held through a pointer that is never freed: a worker may still be inside a
// job when the process ends, and must not find its queue torn down by static
// destructors.
struct WorkerPool::State {
  std::string name;
  PoolLimits limits;
  std::string failure_message;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t workers = 0;
  size_t idle = 0;  // workers waiting for a job
  uint64_t give_back = 0;  // how often the idle trim asked for the arenas' tops

  void work() {
    set_thread_name(name);
    worker_of = this;
    std::unique_lock lock(mu);
    uint64_t given_back = give_back;
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, limits.idle, [&] { return !jobs.empty() || give_back != given_back; });
      --idle;
      if (!got) {
        if (idle >= limits.keep_idle) {
          --workers;
          return;
        }
        continue;
      }
      if (jobs.empty()) {
        given_back = give_back;
        lock.unlock();
        give_back_arena_top();
        lock.lock();
        continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {  // jobs do not throw; a worker must outlive one that did
      }
      job = nullptr;  // what the job captured goes before the worker waits again
      lock.lock();
    }
  }
};

// A child made by fork() (a test's, say) has none of the parent's workers:
// its pools start empty, or its first job would wait for a worker that
// does not exist there.
struct WorkerPool::ForkGuard {
  static inline std::mutex mu;

  static std::vector<State*>& pools() {
    static auto* all = new std::vector<State*>;
    return *all;
  }

  static void add(State* s) {
    static const int registered = pthread_atfork(&prepare, &parent, &child);
    (void)registered;
    std::lock_guard lock(mu);
    pools().push_back(s);
  }

  static void prepare() {
    mu.lock();
    for (State* s : pools()) s->mu.lock();
  }
  static void parent() {
    for (State* s : pools()) s->mu.unlock();
    mu.unlock();
  }
  static void child() {
    for (State* s : pools()) {
      s->workers = 0;
      s->idle = 0;
      s->jobs.clear();
      // Its waiters were threads of the parent.
      new (&s->cv) std::condition_variable();
      s->mu.unlock();
    }
    mu.unlock();
  }
};

WorkerPool::WorkerPool(std::string name, PoolLimits limits, std::string failure_message)
    : state_(new State{std::move(name), limits, std::move(failure_message)}) {
  ForkGuard::add(state_);
}

bool WorkerPool::owns_current_thread() const noexcept { return worker_of == state_; }

void WorkerPool::give_back_arena_tops() noexcept {
  std::lock_guard all(ForkGuard::mu);
  for (State* s : ForkGuard::pools()) {
    {
      std::lock_guard lock(s->mu);
      ++s->give_back;
    }
    s->cv.notify_all();
  }
}

void WorkerPool::submit(std::function<void()> job) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  s.jobs.push_back(std::move(job));
  // Every queued job needs a waiting worker of its own.
  if (s.idle >= s.jobs.size()) {
    // Woken after the unlock, the worker does not find the lock still held.
    lock.unlock();
    s.cv.notify_one();
    return;
  }
  if (s.limits.max_workers != 0 && s.workers >= s.limits.max_workers) {
    if (s.limits.queue_when_full) return;  // the next free worker takes it
    s.jobs.pop_back();
    throw Error(s.failure_message, {"too many threads"});
  }
  ++s.workers;
  try {
    std::thread([&s] { s.work(); }).detach();
  } catch (const std::system_error& e) {
    --s.workers;
    if (s.limits.queue_when_full && s.workers > 0) return;
    s.jobs.pop_back();
    throw os_error(s.failure_message, e.code().value());
  }
}

WorkerPool& task_pool() {
  // A few idle workers stay for good, so requests that come now and then
  // still find a warm thread; a burst's extra workers end after a while.
  static auto* pool = new WorkerPool("task", {.max_workers = 0, .keep_idle = 4}, "Could not start a thread");
  return *pool;
}

}  // namespace tovra::rt::detail
