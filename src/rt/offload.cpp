#include "rt/offload.h"

#include <chrono>
#include <condition_variable>
#include <deque>

#include "rt/task.h"
#include "support/error.h"

namespace tovra::rt::detail {

namespace {

// Workers start when a job finds none idle and end after a quiet spell. The
// pool is never destroyed: a worker may still be running when the process
// ends, and must not find its queue torn down by static destructors.
struct BlockingPool {
  static constexpr size_t kMaxWorkers = 64;
  static constexpr auto kIdle = std::chrono::seconds(10);

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t workers = 0;
  size_t idle = 0;

  void work() {
    set_thread_name("blocking");
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      bool got = cv.wait_for(lock, kIdle, [&] { return !jobs.empty(); });
      --idle;
      if (!got) {
        --workers;
        return;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();  // never throws: offload's wrapper catches everything
      job = nullptr;
      lock.lock();
    }
  }
};

BlockingPool& pool() {
  static auto* p = new BlockingPool;
  return *p;
}

}  // namespace

void submit_blocking(std::function<void()> job) {
  auto& p = pool();
  std::unique_lock lock(p.mu);
  p.jobs.push_back(std::move(job));
  if (p.idle > p.jobs.size() - 1) {
    p.cv.notify_one();
    return;
  }
  if (p.workers >= BlockingPool::kMaxWorkers) return;  // queued for the next free worker
  ++p.workers;
  try {
    std::thread([&p] { p.work(); }).detach();
  } catch (const std::system_error& e) {
    --p.workers;
    if (p.workers == 0) {
      p.jobs.pop_back();
      throw os_error("Could not start a worker thread", e.code().value());
    }
  }
}

}  // namespace tovra::rt::detail
