/*
 * Takes spawned tasks and sets of tasks from start to outcome and checks the ways they can end: a
 * value, an exception, an abort, or running on after a detach. A test spawns a callable, acts on
 * the handle or the set, then reads what came of it. Bodies that must not end by themselves sleep
 * for an hour; an abort ends that sleep by throwing rt::Cancelled through the body. Bodies report
 * through atomics on the test's stack, which must outlive them.
 */
#include "rt/task.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "rt/select.h"
#include "support/error.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;

namespace {

// Counts live instances, so a test can see that unwinding released them.
struct Guard {
  explicit Guard(std::atomic<int>& n) : live(n) { ++live; }
  ~Guard() { --live; }
  std::atomic<int>& live;
};

}  // namespace

TEST(Task, OutcomeKinds) {
  auto returned = rt::spawn("ret", [] { return 42; });
  auto out = returned.join();
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(*out.value, 42);
  EXPECT_FALSE(returned.valid());

  // A lambda that only throws would deduce void; `-> int` gives the task a value type all the
  // same.
  auto failed = rt::spawn("fail", []() -> int { throw tovra::Error("broke"); });
  auto f = failed.join();
  ASSERT_TRUE(f.failed());
  EXPECT_THROW(std::move(f).get(), tovra::Error);

  // An int is no std::exception, so the task must catch whatever is thrown: an exception leaving a
  // thread's function ends the process.
  auto foreign = rt::spawn("foreign", [] { throw 7; });
  EXPECT_TRUE(foreign.join().failed());

  auto aborted = rt::spawn("abort", [] { rt::sleep_for(1h); });
  aborted.abort("stop now");
  auto a = aborted.join();
  ASSERT_TRUE(a.aborted());
  EXPECT_EQ(a.reason, "stop now");
  EXPECT_THROW(std::move(a).get(), rt::Cancelled);
}

TEST(Task, AbortReleasesGuardsBeforeOutcomeIsSeen) {
  std::atomic<int> live{0};
  auto held = std::make_shared<Guard>(live);
  auto task = rt::spawn("guards", [&live, held]() mutable {
    Guard inner(live);
    held.reset();
    rt::sleep_for(1h);
  });
  // The count is 1 while only the captured guard exists, 2 once inner joins it, and 1 again when
  // both shared pointers are reset. Whichever guard the abort meets, the count must be 0 when the
  // join returns.
  held.reset();
  while (live.load() != 1) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  auto out = task.abort_and_join();
  EXPECT_TRUE(out.aborted());
  EXPECT_EQ(live.load(), 0);
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(Task, CapturedGuardReleasedWhenAborted) {
  std::atomic<int> live{0};
  // The guard is made with the closure on this thread, so the count is 1 at once. Reaching 0 after
  // the join needs the closure destroyed too, not just the body's stack unwound.
  auto task = rt::spawn("capture", [g = std::make_unique<Guard>(live)] { rt::sleep_for(1h); });
  EXPECT_EQ(live.load(), 1);
  task.abort_and_join();
  EXPECT_EQ(live.load(), 0);
}

TEST(Task, DroppingNeverBlocksAndAborts) {
  std::atomic<bool> ended{false};
  auto start = Clock::now();
  {
    auto task = rt::spawn("dropped", [&] {
      try {
        rt::sleep_for(1h);
      } catch (const rt::Cancelled&) {
        std::this_thread::sleep_for(50ms);  // slow clean-up must not hold the destructor
        ended = true;
        throw;
      }
    });
  }
  // Still false only if the destructor returned during the body's 50 ms of clean-up.
  EXPECT_FALSE(ended.load());
  while (!ended.load()) std::this_thread::sleep_for(1ms);
  EXPECT_LT(Clock::now() - start, 2s);

  // Only the catch block sets this flag, so without an abort on drop the wait after the block
  // would never end.
  std::atomic<bool> aborted_ran{false};
  {
    rt::AbortOnDrop handle(rt::spawn("aod", [&] {
      try {
        rt::sleep_for(1h);
      } catch (const rt::Cancelled&) {
        aborted_ran = true;
        throw;
      }
    }));
  }
  while (!aborted_ran.load()) std::this_thread::sleep_for(1ms);
}

TEST(Task, DetachLetsWorkFinish) {
  std::atomic<bool> done{false};
  auto task = rt::spawn("detached", [&] {
    rt::sleep_for(20ms);
    done = true;
  });
  task.detach();
  EXPECT_FALSE(task.valid());
  auto until = Clock::now() + 5s;
  while (!done.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done.load());
}

TEST(Task, JoinIsCancellableAndLeavesTaskRunning) {
  auto task = rt::spawn("long", [] { rt::sleep_for(1h); });
  {
    rt::CancelScope scope(Clock::now() + 20ms, "waiter deadline");
    try {
      task.join();
      FAIL();
    } catch (const rt::Cancelled& c) {
      EXPECT_EQ(c.reason, "waiter deadline");
    }
  }
  // A cancelled join leaves the handle usable, whereas a completed one empties it, as OutcomeKinds
  // checks.
  EXPECT_TRUE(task.valid());
  EXPECT_FALSE(task.finished());
  EXPECT_TRUE(task.abort_and_join().aborted());
}

TEST(Task, ReadyFdBecomesReadableOnEnd) {
  auto task = rt::spawn("ready", [] { rt::sleep_for(10ms); });
  rt::ReadySource src = rt::on_fd(task.ready_fd());
  auto ready = rt::select(std::span(&src, 1));
  EXPECT_EQ(ready.size(), 1u);
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(task.join().returned());
}

TEST(Task, LongThreadNameIsCutNotRefused) {
  // Linux keeps 15 bytes of a thread name and pthread_setname_np refuses a longer one, so these 24
  // characters must be cut to their first 15.
  auto task = rt::spawn("resident-mevaro-decision", [] {
    std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
  });
  auto out = task.join();
  ASSERT_TRUE(out.returned());
  EXPECT_EQ(*out.value, "resident-mevaro");
}

TEST(TaskSet, CollectsInFinishingOrderAndReportsEmpty) {
  rt::TaskSet<int> set;
  auto slow = set.spawn("slow", [] {
    rt::sleep_for(200ms);
    return 1;
  });
  auto fast = set.spawn("fast", [] { return 2; });
  auto first = set.next_finished();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, fast);
  EXPECT_EQ(*first->second.value, 2);
  auto second = set.next_finished();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, slow);
  EXPECT_FALSE(set.next_finished());
}

TEST(TaskSet, ReadyFdStaysReadableWhileFinishedRemain) {
  rt::TaskSet<> set;
  set.spawn("a", [] {});
  set.spawn("b", [] {});
  set.spawn("c", [] { rt::sleep_for(1h); });
  // Wait until both quick ones ended.
  for (int collected = 0; collected < 2; ++collected) {
    // Both quick tasks may end before the first select. Collecting one must then leave the
    // descriptor readable for the other, or the second turn would hang.
    rt::ReadySource src = rt::on_fd(set.ready_fd());
    ASSERT_EQ(rt::select(std::span(&src, 1)).size(), 1u);
    ASSERT_TRUE(set.try_next_finished());
  }
  EXPECT_FALSE(set.try_next_finished());
  EXPECT_EQ(set.size(), 1u);
}

TEST(TaskSet, AbortAllAndJoinWaitsForEveryTask) {
  std::atomic<int> live{0};
  rt::TaskSet<> set;
  for (int i = 0; i < 5; ++i)
    set.spawn("member", [&live] {
      Guard g(live);
      rt::sleep_for(1h);
    });
  while (live.load() != 5) std::this_thread::sleep_for(1ms);
  auto start = Clock::now();
  set.abort_all_and_join();
  EXPECT_EQ(live.load(), 0);
  EXPECT_TRUE(set.empty());
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(TaskSet, NextFinishedIsCancellable) {
  rt::TaskSet<> set;
  set.spawn("forever", [] { rt::sleep_for(1h); });
  rt::CancelScope scope(Clock::now() + 20ms, "gave up");
  EXPECT_THROW(set.next_finished(), rt::Cancelled);
}

// Tasks share reused threads, but every task still gets a thread of its own
// at once: tasks that wait for one another all run, however many there are.
TEST(Task, BlockedTasksNeverHoldBackOthers) {
  constexpr int kTasks = 24;
  std::atomic<int> started{0};
  rt::Event all_started;
  std::vector<rt::Task<void>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(rt::spawn("waiter", [&] {
      // The atomic increment lets exactly one task see 24 and set the event. With fewer than 24
      // threads the tasks already started would wait for ever.
      if (++started == kTasks) all_started.set();
      all_started.wait();
    }));
  }
  for (auto& task : tasks) EXPECT_TRUE(task.join().returned());
  // The threads are free again and serve the next round.
  started = 0;
  // The first event stays set and would let this round through without waiting, so it needs its
  // own.
  rt::Event second;
  std::vector<rt::Task<void>> again;
  for (int i = 0; i < kTasks; ++i) {
    again.push_back(rt::spawn("waiter", [&] {
      if (++started == kTasks) second.set();
      second.wait();
    }));
  }
  for (auto& task : again) EXPECT_TRUE(task.join().returned());
}
