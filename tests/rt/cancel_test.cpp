#include "rt/cancel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "rt/test_pipe.h"

using namespace std::chrono_literals;
using tovra::rt::CancelScope;
using tovra::rt::Cancelled;
using tovra::rt::Clock;
using tovra::test::Pipe;

namespace rt = tovra::rt;

TEST(Cancel, StopFromAnotherThreadWakesAPollAtOnce) {
  Pipe p;
  auto token = rt::CancelToken::root();
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    token.cancel("end of input");
  });
  CancelScope scope(token);
  auto start = Clock::now();
  try {
    rt::wait_fd(p.read_end.get(), POLLIN);
    FAIL() << "wait returned";
  } catch (const Cancelled& c) {
    EXPECT_EQ(c.reason, "end of input");
  }
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
}

TEST(Cancel, AnInnerDeadlineIsReportedAndLeavesTheOuterScopeRunning) {
  CancelScope outer(Clock::now() + 1h, "outer");
  try {
    CancelScope inner(Clock::now() + 10ms, "inner");
    rt::sleep_for(1h);
    FAIL();
  } catch (const Cancelled& c) {
    EXPECT_EQ(c.reason, "inner");
  }
  // The outer scope is untouched by the inner deadline.
  EXPECT_NO_THROW(rt::check_cancelled());
}

// The reason check_cancelled reports for the current scope, or "none".
std::string reported_reason() {
  try {
    rt::check_cancelled();
  } catch (const Cancelled& c) {
    return c.reason;
  }
  return "none";
}

// When several scopes of a chain have fired by the time it is checked, the
// one that fired first is reported, a deadline firing at its deadline and
// the outer scope winning a tie.
TEST(Cancel, TheScopeThatFiredFirstIsReported) {
  const auto reported = [](Clock::time_point outer, Clock::time_point inner) {
    CancelScope o(outer, "outer");
    CancelScope i(inner, "inner");
    return reported_reason();
  };
  const auto past = Clock::now() - 1s;
  EXPECT_EQ(reported(past, past + 1us), "outer");
  EXPECT_EQ(reported(past + 1us, past), "inner");
  EXPECT_EQ(reported(past, past), "outer");
  EXPECT_EQ(reported(past, Clock::now() + 1h), "outer");
  EXPECT_EQ(reported(Clock::now() + 1h, past), "inner");

  // An abort of the outer scope against an inner deadline: whichever came
  // first.
  {
    auto token = rt::CancelToken::root();
    CancelScope o(token);
    CancelScope i(past, "inner");
    token.cancel("signal");
    EXPECT_EQ(reported_reason(), "inner");
  }
  {
    auto token = rt::CancelToken::root();
    CancelScope o(token);
    CancelScope i(Clock::now() + 1ms, "inner");
    token.cancel("signal");
    std::this_thread::sleep_for(2ms);  // the inner deadline passes after the abort
    EXPECT_EQ(reported_reason(), "signal");
  }
}

// Two limits started a moment apart, as a run and its loop start theirs:
// by the time the wait wakes both have passed, and the outer one, which
// passed first, gives the message.
TEST(Cancel, NestedLimitsEndWithTheOuterMessage) {
  try {
    rt::with_deadline(Clock::now() + 20ms, "outer limit", [] {
      rt::with_deadline(Clock::now() + 20ms, "inner limit", [] { rt::sleep_for(1h); });
    });
    FAIL();
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "outer limit");
  }
}

TEST(Cancel, OuterStopReachesNestedScopeWithOuterReason) {
  auto token = rt::CancelToken::root();
  CancelScope outer(token);
  CancelScope inner(Clock::now() + 1h, "inner");
  token.cancel("aborted");
  try {
    rt::sleep_for(1h);
    FAIL();
  } catch (const Cancelled& c) {
    EXPECT_EQ(c.reason, "aborted");
  }
}

TEST(Cancel, ScopeCreatedUnderStoppedParentIsStopped) {
  auto token = rt::CancelToken::root();
  token.cancel("gone");
  auto child = token.child();
  EXPECT_TRUE(child.stopped());
}

TEST(Cancel, WithDeadlineTurnsOnlyItsOwnDeadlineIntoTheMessage) {
  try {
    rt::with_deadline(Clock::now() + 10ms, "The run exceeded its limit.", [] { rt::sleep_for(1h); });
    FAIL();
  } catch (const tovra::Error& e) {
    EXPECT_EQ(e.message(), "The run exceeded its limit.");
  }
  auto token = rt::CancelToken::root();
  CancelScope scope(token);
  token.cancel("signal");
  EXPECT_THROW(rt::with_deadline(Clock::now() + 1h, "limit", [] { rt::sleep_for(1h); }), Cancelled);
}

TEST(Cancel, PollTimeoutReturnsZeroWithoutThrowing) {
  Pipe p;
  EXPECT_EQ(rt::wait_fd_until(p.read_end.get(), POLLIN, Clock::now() + 5ms), 0);
  ASSERT_EQ(write(p.write_end.get(), "x", 1), 1);
  EXPECT_TRUE(rt::wait_fd(p.read_end.get(), POLLIN) & POLLIN);
}

TEST(Cancel, EventWaitHonoursCancellation) {
  rt::Event event;
  EXPECT_FALSE(event.wait(Clock::now() + 1ms));
  event.set();
  EXPECT_TRUE(event.is_set());
  EXPECT_TRUE(event.wait());
  event.reset();
  EXPECT_FALSE(event.is_set());
  CancelScope scope(Clock::now() + 5ms, "timer");
  EXPECT_THROW(event.wait(), Cancelled);
}
