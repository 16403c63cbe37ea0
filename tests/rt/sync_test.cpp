#include "rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rt/offload.h"
#include "support/error.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;

TEST(Mutex, ExcludesAndLockIsCancellable) {
  rt::Mutex mu;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        std::lock_guard lock(mu);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4000);

  std::unique_lock held(mu);
  std::thread waiter([&] {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    auto start = Clock::now();
    EXPECT_THROW(mu.lock(), rt::Cancelled);
    EXPECT_LT(Clock::now() - start, 2s);
  });
  waiter.join();
  held.unlock();
  EXPECT_TRUE(mu.try_lock()) << "a cancelled lock left the mutex free";
  mu.unlock();
}

TEST(Mutex, FreeMutexIsTakenEvenInStoppedScope) {
  rt::Mutex mu;
  auto token = rt::CancelToken::root();
  rt::CancelScope scope(token);
  token.cancel("gone");
  EXPECT_NO_THROW(mu.lock());
  mu.unlock();
}

TEST(OnceCell, FailedOrCancelledInitialiserLetsNextCallerRetry) {
  rt::OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_THROW(cell.get_or_init([]() -> std::string { throw tovra::Error("first try failed"); }), tovra::Error);
  {
    rt::CancelScope scope(Clock::now() + 5ms, "deadline");
    EXPECT_THROW(cell.get_or_init([] {
      rt::sleep_for(1h);
      return std::string("never");
    }),
                 rt::Cancelled);
  }
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_EQ(cell.get_or_init([] { return std::string("made"); }), "made");
  EXPECT_EQ(cell.get_or_init([] { return std::string("other"); }), "made");
}

TEST(OnceCell, ConcurrentCallersRunOneInitialiser) {
  rt::OnceCell<int> cell;
  std::atomic<int> runs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      EXPECT_EQ(cell.get_or_init([&] {
        ++runs;
        std::this_thread::sleep_for(10ms);
        return 9;
      }),
                9);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
}

TEST(Offload, ReturnsValueAndRethrows) {
  EXPECT_EQ(rt::offload([] { return 6 * 7; }), 42);
  EXPECT_THROW(rt::offload([]() -> int { throw tovra::Error("disk"); }), tovra::Error);
  int touched = 0;
  rt::offload([&touched] { touched = 1; });
  EXPECT_EQ(touched, 1);
}

// Cancels `token` once `started` is set: a job that no worker has picked up
// yet would never start once its waiter has gone, which is not what these
// tests look at.
static std::thread cancel_once_started(const rt::CancelToken& token, std::shared_ptr<std::atomic<bool>> started) {
  return std::thread([token, started] {
    while (!started->load()) std::this_thread::sleep_for(1ms);
    token.cancel("deadline");
  });
}

TEST(Offload, CancelledWaiterLeavesAtOnceAndWorkerFinishes) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  const rt::CancelToken token = rt::CancelToken::root();
  std::thread canceller = cancel_once_started(token, started);
  auto start = Clock::now();
  {
    rt::CancelScope scope(token);
    EXPECT_THROW(rt::offload([started, finished, release] {
      started->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      finished->store(true);
      return std::string(1000, 'x');
    }),
                 rt::Cancelled);
  }
  canceller.join();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(finished->load());
  release->store(true);
  auto until = Clock::now() + 5s;
  while (!finished->load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(finished->load());
}

TEST(Offload, StoppedCallerNeverStartsTheWork) {
  // An abort that arrived before the call (a cancel between two steps of a
  // download, say) must not let the next step, a rename, run on a worker.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto token = rt::CancelToken::root();
  token.cancel("aborted");
  {
    rt::CancelScope scope(token);
    EXPECT_THROW(rt::offload([ran] { ran->store(true); }), rt::Cancelled);
  }
  // Jobs start in queue order: a job queued by the refused call would have
  // started before this one, and had this one's pause to finish.
  rt::offload([] { std::this_thread::sleep_for(20ms); });
  EXPECT_FALSE(ran->load());
}

// A job whose waiter has gone sees its scope stopped: a transaction that
// checks before its commit rolls back instead.
TEST(Offload, AnAbandonedJobSeesItsScopeStopped) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto saw_stop = std::make_shared<std::atomic<int>>(0);  // 1 running, 2 stopped
  const rt::CancelToken token = rt::CancelToken::root();
  std::thread canceller = cancel_once_started(token, started);
  {
    rt::CancelScope scope(token);
    EXPECT_THROW(rt::offload([started, release, saw_stop] {
      saw_stop->store(1);
      started->store(true);
      while (!release->load()) std::this_thread::sleep_for(1ms);
      saw_stop->store(rt::current().stopped() ? 2 : 3);
    }),
                 rt::Cancelled);
  }
  canceller.join();
  release->store(true);
  auto until = Clock::now() + 5s;
  while (saw_stop->load() < 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(saw_stop->load(), 2);
}

// A folder whose disk stopped answering holds only its lane's places: the
// jobs behind them wait on their callers' side (cancellably), and far more
// of them than the pool has workers leave other work running.
TEST(Offload, AStuckLaneHoldsOnlyItsPlaces) {
  const rt::Lane lane = rt::Lane::of("/stuck-lane-test");
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<int>>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  constexpr int kCallers = 100;  // more than the pool's 64 workers
  std::vector<rt::CancelToken> tokens(kCallers, rt::CancelToken::root());
  std::vector<std::thread> callers;
  std::atomic<int> left{0};
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      rt::CancelScope scope(tokens[i]);
      try {
        rt::offload(rt::Lane::of("/stuck-lane-test"), [release, running, started] {
          started->fetch_add(1);
          running->fetch_add(1);
          while (!release->load()) std::this_thread::sleep_for(1ms);
          running->fetch_sub(1);
        });
      } catch (const rt::Cancelled&) {
        left.fetch_add(1);
      }
    });
  auto until = Clock::now() + 5s;
  while (running->load() < rt::Lane::kWidth && Clock::now() < until) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running->load(), rt::Lane::kWidth);
  // Work elsewhere still finds a worker at once.
  const auto start = Clock::now();
  EXPECT_EQ(rt::offload([] { return 7; }), 7);
  EXPECT_EQ(rt::offload(rt::Lane::of("/another-folder"), [] { return 8; }), 8);
  EXPECT_LT(Clock::now() - start, 1s);
  // Every waiting caller leaves when cancelled; none of their jobs starts.
  for (auto& t : tokens) t.cancel("gone");
  until = Clock::now() + 5s;
  while (left.load() < kCallers && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(left.load(), kCallers);
  release->store(true);
  for (auto& t : callers) t.join();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started->load(), rt::Lane::kWidth);
  // The places come back once the stuck jobs end.
  EXPECT_EQ(rt::offload(lane, [] { return 9; }), 9);
}

// A cleanup job that holds its worker until let go, as a close or an unlink
// on a disk that has stopped answering does.
struct HeldCleanup {
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);

  std::function<void()> job() const {
    return [release = release, done = done] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      done->fetch_add(1);
    };
  }
  bool eventually_done(int n) const {
    const auto until = Clock::now() + 5s;
    while (done->load() < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
    return done->load() >= n;
  }
};

TEST(Cleanup, AnAnsweringDiskIsWaitedForAndOrderIsKept) {
  const rt::Lane lane = rt::Lane::of("/cleanup-order-test");
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    rt::clean_up(lane, [&mu, &order, i] {
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      order.push_back(i);
    });
    std::lock_guard lock(mu);
    EXPECT_EQ(order.size(), size_t(i + 1)) << "returned before its cleanup ran";
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // On a blocking worker, where waiting is the point, it runs at once.
  EXPECT_TRUE(rt::offload([lane] {
    bool ran = false;
    rt::clean_up(lane, [&ran] { ran = true; });
    return ran;
  }));
}

// Every way a caller stops waiting for a cleanup that the disk holds: its
// scope stopped before, a cancel while it waits, a failure unwinding. The
// cleanup still runs once the disk answers, later cleanups of the folder
// come after it and do not wait for it, and other folders are not held.
TEST(Cleanup, AStuckCleanupIsLeftToItsWorker) {
  enum class How { stopped_before, cancelled_while_waiting, unwinding_a_failure };
  for (const How how : {How::stopped_before, How::cancelled_while_waiting, How::unwinding_a_failure}) {
    SCOPED_TRACE(int(how));
    const std::string folder = "/cleanup-stuck-test-" + std::to_string(int(how));
    const HeldCleanup held;
    const rt::CancelToken token = rt::CancelToken::root();
    if (how == How::stopped_before) token.cancel("aborted");
    std::thread canceller;
    if (how == How::cancelled_while_waiting)
      canceller = std::thread([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel("aborted");
      });
    {
      rt::CancelScope scope(token);
      if (how == How::unwinding_a_failure) {
        struct Guard {
          std::function<void()> job;
          std::string folder;
          ~Guard() { rt::clean_up(rt::Lane::of(folder), job); }
        };
        try {
          Guard guard{held.job(), folder};
          throw tovra::Error("the disk is full");
        } catch (const tovra::Error&) {
        }
      } else {
        rt::clean_up(rt::Lane::of(folder), held.job());
      }
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(held.done->load(), 0) << "the caller waited for the disk";

    // The folder is known not to answer: later cleanups do not wait for it,
    // even from a caller that nothing stops. One that may run in any order
    // still reaches its disk at once (a removal behind a stuck close); one
    // that comes after the earlier ones waits for the stuck one.
    auto any_ran = std::make_shared<std::atomic<bool>>(false);
    rt::clean_up(rt::Lane::of(folder), [any_ran] { any_ran->store(true); });
    auto after_ran = std::make_shared<std::atomic<int>>(0);
    auto first_done = held.done;
    rt::clean_up(
        rt::Lane::of(folder), [after_ran, first_done] { after_ran->store(first_done->load() == 1 ? 1 : 2); },
        rt::CleanupOrder::after_earlier);
    EXPECT_EQ(after_ran->load(), 0);
    for (const auto until = Clock::now() + 5s; !any_ran->load() && Clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(any_ran->load());
    auto elsewhere = std::make_shared<std::atomic<bool>>(false);
    rt::clean_up(rt::Lane::of(folder + "-other"), [elsewhere] { elsewhere->store(true); });
    EXPECT_TRUE(elsewhere->load());
    EXPECT_EQ(after_ran->load(), 0);

    held.release->store(true);
    EXPECT_TRUE(held.eventually_done(1));
    const auto until = Clock::now() + 5s;
    while (after_ran->load() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(after_ran->load(), 1) << "a cleanup ran before an earlier one it must follow";
    // Once it has answered, cleanups are waited for again (as soon as the
    // worker has recorded the end of the one behind it).
    auto again = std::make_shared<std::atomic<bool>>(false);
    for (const auto give_up = Clock::now() + 5s; !again->load() && Clock::now() < give_up;) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      rt::clean_up(rt::Lane::of(folder), [ran] { ran->store(true); });
      again->store(ran->load());
      if (!again->load()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(again->load());
  }
}

// A cleanup at once (the unlock of a lock given up at once) starts beside a
// lane whose cleanups are all stuck, and beside those waiting for them; its
// caller waits for it as for any cleanup, whatever the lane's stuck ones.
// One that is stuck itself is left to its worker as a stuck cleanup is, and
// then later ones at once are not waited for, though they still start at
// once.
TEST(Cleanup, ACleanupAtOnceStartsBesideAStuckLane) {
  const std::string folder = "/cleanup-at-once-test";
  const HeldCleanup held;
  auto queued = std::make_shared<std::atomic<bool>>(false);
  {
    const rt::CancelScope scope(rt::CancelToken::root());
    scope.token().cancel("aborted");
    for (int i = 0; i < rt::Lane::kWidth; ++i) rt::clean_up(rt::Lane::of(folder), held.job());
    rt::clean_up(rt::Lane::of(folder), [queued] { queued->store(true); });
  }
  bool ran = false;
  rt::clean_up(rt::Lane::of(folder), [&ran] { ran = true; }, rt::CleanupOrder::at_once);
  EXPECT_TRUE(ran) << "the caller did not wait for its cleanup at once";
  EXPECT_FALSE(queued->load()) << "a cleanup ran past its lane's width";

  const HeldCleanup unlock;
  {
    const rt::CancelScope scope(rt::CancelToken::root());
    scope.token().cancel("aborted");
    const auto start = Clock::now();
    rt::clean_up(rt::Lane::of(folder), unlock.job(), rt::CleanupOrder::at_once);
    EXPECT_LT(Clock::now() - start, 3s);
  }
  EXPECT_EQ(unlock.done->load(), 0);
  // From a caller that nothing stops: it would wait until let go.
  const HeldCleanup later;
  auto called = std::async(std::launch::async,
                           [&] { rt::clean_up(rt::Lane::of(folder), later.job(), rt::CleanupOrder::at_once); });
  EXPECT_EQ(called.wait_for(3s), std::future_status::ready) << "waited for a cleanup behind a stuck one at once";
  later.release->store(true);
  EXPECT_TRUE(later.eventually_done(1)) << "a cleanup at once waited for a stuck one";
  called.wait();

  unlock.release->store(true);
  EXPECT_TRUE(unlock.eventually_done(1));
  held.release->store(true);
  EXPECT_TRUE(held.eventually_done(rt::Lane::kWidth));
  for (const auto until = Clock::now() + 5s; !queued->load() && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(queued->load());
}

// In the last steps of the process a caller that nothing stops waits for a
// cleanup its disk holds a short while only; the cleanup still runs once
// the disk answers.
TEST(CleanupDeathTest, TheLastStepsOfTheProcessWaitForAStuckCleanupBriefly) {
  EXPECT_EXIT(
      {
        const HeldCleanup held;
        std::thread([release = held.release] {  // a wait without bound ends here
          std::this_thread::sleep_for(10s);
          release->store(true);
        }).detach();
        rt::begin_process_end();
        const auto start = Clock::now();
        rt::clean_up(rt::Lane::of("/cleanup-last-steps-test"), held.job());
        if (Clock::now() - start > 5s || held.done->load() != 0) _exit(2);
        held.release->store(true);
        _exit(held.eventually_done(1) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// At the end of the process every cleanup still waiting for a worker (past
// the few a folder runs at once) starts, so that it reaches its disk, and
// the end waits for them a bounded while only.
TEST(CleanupDeathTest, TheEndOfTheProcessStartsEveryWaitingCleanup) {
  EXPECT_EXIT(
      {
        const std::string folder = "/cleanup-end-test";
        const HeldCleanup held;
        {
          const rt::CancelScope scope(rt::CancelToken::root());
          scope.token().cancel("ending");
          for (int i = 0; i < rt::Lane::kWidth; ++i) rt::clean_up(rt::Lane::of(folder), held.job());
        }
        auto queued = std::make_shared<std::atomic<bool>>(false);
        rt::clean_up(rt::Lane::of(folder), [queued] { queued->store(true); });
        std::this_thread::sleep_for(50ms);
        if (queued->load()) _exit(2);  // ran past the folder's width
        const auto start = Clock::now();
        rt::finish_cleanups(300ms);
        const auto waited = Clock::now() - start;
        if (!queued->load()) _exit(3);
        if (waited < 250ms || waited > 5s) _exit(4);  // waited for the held ones, boundedly
        held.release->store(true);
        _exit(held.eventually_done(rt::Lane::kWidth) ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}
