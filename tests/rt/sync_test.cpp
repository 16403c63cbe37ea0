#include "rt/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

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

TEST(Offload, CancelledWaiterLeavesAtOnceAndWorkerFinishes) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    EXPECT_THROW(rt::offload([finished, release] {
      while (!release->load()) std::this_thread::sleep_for(1ms);
      finished->store(true);
      return std::string(1000, 'x');
    }),
                 rt::Cancelled);
  }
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
