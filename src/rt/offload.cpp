#include "rt/offload.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rt/pool.h"

namespace tovra::rt {

namespace detail {

// One cleanup of a lane, and what its caller waits on.
struct Cleanup {
  struct Ticket {
    Event done;         // set under the lane's mutex
    bool left = false;  // its caller stopped waiting first
  };
  std::function<void()> job;
  std::shared_ptr<Ticket> ticket;
  std::uint64_t number = 0;  // order of coming, within the lane
  CleanupOrder order = CleanupOrder::any;
};

struct LaneState {
  std::mutex mu;
  int running = 0;  // jobs holding a place
  Event free;       // set while a place is free

  // Cleanups: at most kWidth run at once, started in the order they came;
  // the rest wait in `cleanups` for a worker of the lane to take them.
  // Those at once run beside them, each on a worker of its own.
  std::deque<Cleanup> cleanups;
  int cleaning = 0;                    // cleanups running, but those at once
  std::uint64_t next_number = 0;
  std::set<std::uint64_t> unfinished;  // numbers of cleanups queued or running
  std::condition_variable finished;    // a cleanup finished
  int left_behind = 0;                 // cleanups unfinished whose caller has gone
  int left_behind_at_once = 0;         // of them, those at once
};

namespace {

WorkerPool& blocking_pool() {
  // Workers start when a job finds none idle and end after a quiet spell;
  // past the limit, jobs wait for the next free worker.
  static auto* pool = new WorkerPool("blocking", {.max_workers = 64, .keep_idle = 0, .queue_when_full = true},
                                     "Could not start a worker thread");
  return *pool;
}

// Lanes with unfinished cleanups, and how near the process is to its end.
// Never destroyed: workers may use them while the process ends.
struct Cleaning {
  std::mutex mu;
  std::condition_variable idle;  // `lanes` became empty
  std::set<std::shared_ptr<LaneState>> lanes;
  // How far the process has come towards its end; each stage keeps what
  // the ones before it do.
  enum class Stage {
    running,
    last_steps,  // begin_process_end(): callers wait briefly
    finishing,   // finish_cleanups(): every cleanup starts at once
  } stage = Stage::running;

  static Cleaning& get() { return *slot(); }

 private:
  static Cleaning*& slot() {
    // A child made by fork() has none of its parent's cleanups (their
    // workers are not there), and the mutex may have been held by one.
    static Cleaning* state = [] {
      ::pthread_atfork(nullptr, nullptr, [] { slot() = new Cleaning; });
      return new Cleaning;
    }();
    return state;
  }
};

// Runs `next` and tells its caller.
void run_cleanup(const std::shared_ptr<LaneState>& lane, Cleanup& next) noexcept {
  if (next.order == CleanupOrder::after_earlier) {
    // Earlier cleanups all started before this one (they start in order, and
    // those at once at once), so they finish once their disk answers.
    std::unique_lock lock(lane->mu);
    lane->finished.wait(lock, [&] { return *lane->unfinished.begin() == next.number; });
  }
  next.job();
  next.job = nullptr;  // what it owned goes before its caller hears
  bool lane_idle = false;
  {
    std::lock_guard lock(lane->mu);
    lane->unfinished.erase(next.number);
    lane_idle = lane->unfinished.empty();
    next.ticket->done.set();
    if (next.ticket->left) {
      --lane->left_behind;
      if (next.order == CleanupOrder::at_once) --lane->left_behind_at_once;
    }
    lane->finished.notify_all();
  }
  if (lane_idle) {
    Cleaning& all = Cleaning::get();
    std::lock_guard lock(all.mu);
    std::lock_guard lane_lock(lane->mu);
    if (lane->unfinished.empty() && all.lanes.erase(lane) != 0 && all.lanes.empty()) all.idle.notify_all();
  }
}

// Runs `next`, then (but after one at once) the lane's waiting cleanups in
// order, until none waits.
void run_cleanups(const std::shared_ptr<LaneState>& lane, Cleanup next) noexcept {
  if (next.order == CleanupOrder::at_once) return run_cleanup(lane, next);
  for (;;) {
    run_cleanup(lane, next);
    std::lock_guard lock(lane->mu);
    if (lane->cleanups.empty()) {
      --lane->cleaning;
      return;
    }
    next = std::move(lane->cleanups.front());
    lane->cleanups.pop_front();
  }
}

void submit_cleanup(const std::shared_ptr<LaneState>& lane, Cleanup first) noexcept {
  std::shared_ptr<Cleanup> shared;
  try {
    shared = std::make_shared<Cleanup>(std::move(first));
    submit_blocking([lane, shared] { run_cleanups(lane, std::move(*shared)); });
    return;
  } catch (...) {
  }
  // No worker to be had: cleaned up here, rather than a lock left held or a
  // file left behind.
  run_cleanups(lane, shared ? std::move(*shared) : std::move(first));
}

// The lane of cleanups given no lane.
const std::shared_ptr<LaneState>& laneless() {
  static auto* state = new std::shared_ptr<LaneState>(std::make_shared<LaneState>());
  return *state;
}

}  // namespace

void submit_blocking(std::function<void()> job) { blocking_pool().submit(std::move(job)); }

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

using Stage = detail::Cleaning::Stage;

bool on_blocking_worker() noexcept { return detail::blocking_pool().owns_current_thread(); }

void clean_up(const Lane& lane, std::function<void()> job, CleanupOrder order) noexcept {
  if (on_blocking_worker()) return job();
  const std::shared_ptr<detail::LaneState>& state = lane.state() ? lane.state() : detail::laneless();
  detail::Cleaning& all = detail::Cleaning::get();
  std::shared_ptr<detail::Cleanup::Ticket> ticket;
  std::optional<detail::Cleanup> start;
  bool stuck = false;
  bool brief = false;  // the process is in its last steps
  try {
    ticket = std::make_shared<detail::Cleanup::Ticket>();
    std::lock_guard all_lock(all.mu);
    brief = all.stage != Stage::running;
    std::lock_guard lock(state->mu);
    const bool at_once = order == CleanupOrder::at_once;
    const bool run_now = at_once || state->cleaning < Lane::kWidth || all.stage == Stage::finishing;
    // What may throw comes first, with `job` still here.
    if (!run_now) state->cleanups.emplace_back();
    try {
      state->unfinished.insert(state->next_number);
      all.lanes.insert(state);
    } catch (...) {
      state->unfinished.erase(state->next_number);
      if (!run_now) state->cleanups.pop_back();
      throw;
    }
    detail::Cleanup entry{std::move(job), ticket, state->next_number++, order};
    // One at once runs behind no other: only an earlier one at once that
    // its disk holds tells that the disk holds this one too.
    stuck = (at_once ? state->left_behind_at_once : state->left_behind) > 0;
    if (run_now) {
      if (!at_once) ++state->cleaning;
      start.emplace(std::move(entry));
    } else {
      state->cleanups.back() = std::move(entry);
    }
  } catch (...) {
    // No memory or no descriptor for the ticket: cleaned up here, rather
    // than a lock left held or a file left behind.
    if (job) job();
    return;
  }
  if (start) detail::submit_cleanup(state, std::move(*start));
  if (!stuck) {
    bool finished = false;
    try {
      std::optional<Clock::time_point> until;
      if (brief) {
        until = Clock::now() + kStoppedCleanupWait;
      } else if (std::uncaught_exceptions() > 0) {
        until = Clock::now() + kFailedCleanupWait;
      }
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
  if (!ticket->done.is_set()) {
    ticket->left = true;
    ++state->left_behind;
    if (order == CleanupOrder::at_once) ++state->left_behind_at_once;
  }
}

void begin_process_end() noexcept {
  detail::Cleaning& all = detail::Cleaning::get();
  std::lock_guard lock(all.mu);
  if (all.stage == Stage::running) all.stage = Stage::last_steps;
}

void finish_cleanups(Clock::duration bound) noexcept {
  detail::Cleaning& all = detail::Cleaning::get();
  std::vector<std::pair<std::shared_ptr<detail::LaneState>, detail::Cleanup>> waiting;
  std::unique_lock lock(all.mu);
  all.stage = Stage::finishing;
  try {
    for (const auto& lane : all.lanes) {
      std::lock_guard lane_lock(lane->mu);
      while (!lane->cleanups.empty()) {
        waiting.emplace_back(lane, std::move(lane->cleanups.front()));
        lane->cleanups.pop_front();
        ++lane->cleaning;
      }
    }
  } catch (...) {  // no memory: what was taken still starts
  }
  lock.unlock();
  for (auto& [lane, cleanup] : waiting) detail::submit_cleanup(lane, std::move(cleanup));
  lock.lock();
  all.idle.wait_for(lock, bound, [&] { return all.lanes.empty(); });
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
