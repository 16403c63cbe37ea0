#include "rt/offload.h"

#include <map>
#include <string>

#include "rt/pool.h"

namespace tovra::rt {

namespace detail {

struct LaneState {
  std::mutex mu;
  int running = 0;  // jobs holding a place
  Event free;       // set while a place is free
};

void submit_blocking(std::function<void()> job) {
  // Workers start when a job finds none idle and end after a quiet spell;
  // past the limit, jobs wait for the next free worker.
  static auto* pool = new WorkerPool("blocking", {.max_workers = 64, .keep_idle = 0, .queue_when_full = true},
                                     "Could not start a worker thread");
  pool->submit(std::move(job));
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
