/*
 * Checks waiting on several sources at once: events, timers, descriptors and conditions tested by
 * a callback. The wait returns the indices of the ready sources, or throws when the current cancel
 * scope is stopped.
 */
#include "rt/select.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "rt/test_pipe.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;
using tovra::test::Pipe;

TEST(Select, ReturnsEveryReadySource) {
  rt::Event a, b, c;
  a.set();
  c.set();
  std::vector<rt::ReadySource> sources = {rt::on_event(a), rt::on_event(b), rt::on_event(c)};
  EXPECT_EQ(rt::select(sources), (std::vector<size_t>{0, 2}));
}

TEST(Select, TimerAndPrecheckSources) {
  rt::Event never;
  bool buffered = false;
  std::vector<rt::ReadySource> sources = {rt::on_event(never), rt::on_timer(Clock::now() + 10ms),
                                          rt::ReadySource{-1, 0, std::nullopt, [&] { return buffered; }}};
  // Only the 10 ms timer can end this wait. Below, the timer is an hour away and the callback,
  // which sees buffered by reference, answers instead.
  EXPECT_EQ(rt::select(sources), (std::vector<size_t>{1}));
  buffered = true;
  sources[1] = rt::on_timer(Clock::now() + 1h);
  EXPECT_EQ(rt::select(sources), (std::vector<size_t>{2}));
}

// The pipe holds no data, only a hang-up. If that did not count, a reader would wait forever
// instead of finding the end.
TEST(Select, PipeHangUpCountsAsReady) {
  Pipe p;
  p.write_end.reset();
  rt::ReadySource src = rt::on_fd(p.read_end.get());
  EXPECT_EQ(rt::select(std::span(&src, 1)).size(), 1u);
}

TEST(Select, CancelledFromAnotherThread) {
  rt::Event never;
  auto token = rt::CancelToken::root();
  rt::CancelScope scope(token);
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel("signal");
  });
  auto start = Clock::now();
  rt::ReadySource src = rt::on_event(never);
  try {
    // The event is not set, so only the cancel can end this wait.
    rt::select(std::span(&src, 1));
    FAIL();
  } catch (const rt::Cancelled& c) {
    EXPECT_EQ(c.reason, "signal");
  }
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
}

TEST(Select, PickRandomReachesEveryReadyElement) {
  std::vector<size_t> ready = {1, 4, 7};
  std::set<size_t> seen;
  // If the three were equally likely, 200 draws would miss one with a chance of about 1 in 10^35.
  for (int i = 0; i < 200; ++i) seen.insert(rt::pick_random(ready));
  EXPECT_EQ(seen, (std::set<size_t>{1, 4, 7}));
}
