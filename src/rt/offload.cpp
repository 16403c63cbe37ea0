#include "rt/offload.h"

#include <deque>
#include <exception>
#include <map>
#include <string>

#include "rt/pool.h"

namespace tovra::rt {

namespace detail {

// One cleanup waiting in its lane, and what its caller waits on.
struct Cleanup {
  struct Ticket {
    Event done;
    bool finished = false;  // under the lane's mutex
    bool left = false;      // its caller stopped waiting first
  };
  std::function<void()> job;
  std::shared_ptr<Ticket> ticket;
};

struct LaneState {
  std::mutex mu;
  int running = 0;  // jobs holding a place
  Event free;       // set while a place is free
  std::deque<Cleanup> cleanups;
  bool cleaning = false;  // a worker is running `cleanups`
  int left_behind = 0;    // cleanups still running whose caller has gone
};

namespace {

thread_local bool t_on_blocking_worker = false;

struct WorkerMark {
  WorkerMark() noexcept { t_on_blocking_worker = true; }
  ~WorkerMark() { t_on_blocking_worker = false; }
};

// Runs the lane's cleanups in order until none is left.
void run_cleanups(const std::shared_ptr<LaneState>& lane) noexcept {
  for (;;) {
    Cleanup next;
    {
      std::lock_guard lock(lane->mu);
      if (lane->cleanups.empty()) {
        lane->cleaning = false;
        return;
      }
      next = std::move(lane->cleanups.front());
      lane->cleanups.pop_front();
    }
    next.job();
    next.job = nullptr;  // what it owned goes before its caller hears
    {
      std::lock_guard lock(lane->mu);
      next.ticket->finished = true;
      if (next.ticket->left) --lane->left_behind;
    }
    next.ticket->done.set();
  }
}

// The lane of cleanups given no lane.
const std::shared_ptr<LaneState>& laneless() {
  static auto* state = new std::shared_ptr<LaneState>(std::make_shared<LaneState>());
  return *state;
}

}  // namespace

void submit_blocking(std::function<void()> job) {
  // Workers start when a job finds none idle and end after a quiet spell;
  // past the limit, jobs wait for the next free worker.
  static auto* pool = new WorkerPool("blocking", {.max_workers = 64, .keep_idle = 0, .queue_when_full = true},
                                     "Could not start a worker thread");
  pool->submit([job = std::move(job)]() mutable {
    const WorkerMark mark;
    job();
    job = nullptr;  // what the job owned goes on the worker too
  });
}

void enter_lane(LaneState& lane) {
  for (;;) {
    {
      std::lock_guard lock(lane.mu);
      if (lane.running < Lane::kWidth) {
        if (++lane.running == Lane::kWidth) lane.free.reset();
        return;
      }
    }
    // Several waiters may wake for one place; the others wait again.
    lane.free.wait();
  }
}

void release_lane(LaneState& lane) noexcept {
  std::lock_guard lock(lane.mu);
  --lane.running;
  lane.free.set();
}

}  // namespace detail

bool on_blocking_worker() noexcept { return detail::t_on_blocking_worker; }

void clean_up(const Lane& lane, std::function<void()> job) noexcept {
  if (on_blocking_worker()) return job();
  const std::shared_ptr<detail::LaneState>& state = lane.state() ? lane.state() : detail::laneless();
  std::shared_ptr<detail::Cleanup::Ticket> ticket;
  bool stuck = false;
  bool start = false;
  try {
    ticket = std::make_shared<detail::Cleanup::Ticket>();
    std::lock_guard lock(state->mu);
    state->cleanups.emplace_back();  // may throw, with `job` still here
    state->cleanups.back() = {std::move(job), ticket};
    stuck = state->left_behind > 0;
    start = !state->cleaning;
    state->cleaning = true;
  } catch (...) {
    // No memory or no descriptor for the ticket: clean up here rather than
    // leave a lock held or a file behind.
    if (job) job();
    return;
  }
  if (start) {
    try {
      detail::submit_blocking([state] { detail::run_cleanups(state); });
    } catch (...) {
      detail::run_cleanups(state);
    }
  }
  if (!stuck) {
    bool finished = false;
    try {
      std::optional<Clock::time_point> until;
      if (std::uncaught_exceptions() > 0) until = Clock::now() + kFailedCleanupWait;
      finished = ticket->done.wait(until);
    } catch (const Cancelled&) {
      try {
        const CancelScope own(CancelToken::root());
        finished = ticket->done.wait(Clock::now() + kStoppedCleanupWait);
      } catch (...) {
      }
    } catch (...) {
    }
    if (finished) return;
  }
  std::lock_guard lock(state->mu);
  if (!ticket->finished) {
    ticket->left = true;
    ++state->left_behind;
  }
}

Lane Lane::of(std::string_view key) {
  // Never destroyed: a worker may release a lane while the process ends.
  static auto* mu = new std::mutex;
  static auto* lanes = new std::map<std::string, std::weak_ptr<detail::LaneState>, std::less<>>;
  std::lock_guard lock(*mu);
  auto it = lanes->find(key);
  if (it != lanes->end())
    if (auto state = it->second.lock()) return Lane(std::move(state));
  // Lanes of folders no longer in use go as new ones come.
  std::erase_if(*lanes, [](const auto& entry) { return entry.second.expired(); });
  auto state = std::make_shared<detail::LaneState>();
  state->free.set();
  (*lanes)[std::string(key)] = state;
  return Lane(std::move(state));
}

}  // namespace tovra::rt
