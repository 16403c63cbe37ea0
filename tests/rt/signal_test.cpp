#include "rt/signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <thread>

#include "rt/select.h"
#include "support/error.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;

namespace {

void* handler_of(int signo) {
  struct sigaction sa {};
  sigaction(signo, nullptr, &sa);
  return reinterpret_cast<void*>(sa.sa_handler);
}

}  // namespace

TEST(SignalWatch, CountsArrivalsAndRestoresDefaultAction) {
  EXPECT_EQ(handler_of(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
  {
    rt::SignalWatch term(SIGTERM);
    EXPECT_NE(handler_of(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
    EXPECT_FALSE(term.pending());
    raise(SIGTERM);
    raise(SIGTERM);
    rt::ReadySource src = rt::on_fd(term.fd());
    EXPECT_EQ(rt::select(std::span(&src, 1)).size(), 1u);
    EXPECT_EQ(term.take(), 2u);
    EXPECT_FALSE(term.pending());
    EXPECT_THROW(rt::SignalWatch again(SIGTERM), tovra::Error);
  }
  EXPECT_EQ(handler_of(SIGTERM), reinterpret_cast<void*>(SIG_DFL));
  // A new watch does not see arrivals from before it.
  rt::SignalWatch term(SIGTERM);
  EXPECT_FALSE(term.pending());
}

TEST(SignalWatch, AHangupCountsAsSigtermUnlessItWasIgnored) {
  EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_DFL));
  {
    rt::SignalWatch term(SIGTERM);
    raise(SIGHUP);
    raise(SIGTERM);
    EXPECT_EQ(term.take(), 2u);
    // Moved, the watch still owns both.
    rt::SignalWatch moved(std::move(term));
    raise(SIGHUP);
    EXPECT_EQ(moved.take(), 1u);
  }
  EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_DFL));
  {
    rt::SignalWatch interrupt(SIGINT);  // only SIGTERM's watch takes hangups
    EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_DFL));
  }

  signal(SIGHUP, SIG_IGN);
  {
    rt::SignalWatch term(SIGTERM);
    EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
    raise(SIGHUP);
    EXPECT_FALSE(term.pending());
  }
  EXPECT_EQ(handler_of(SIGHUP), reinterpret_cast<void*>(SIG_IGN));
  signal(SIGHUP, SIG_DFL);
}

// A signal ignored by whoever started the process (a shell's background
// job ignores SIGINT, a parent may ignore SIGTERM) is not taken over.
TEST(SignalWatch, AnIgnoredSignalStaysIgnored) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(signo));
    signal(signo, SIG_IGN);
    {
      rt::SignalWatch watch(signo);
      EXPECT_EQ(handler_of(signo), reinterpret_cast<void*>(SIG_IGN));
      raise(signo);
      EXPECT_FALSE(watch.pending());
      EXPECT_THROW(rt::SignalWatch again(signo), tovra::Error);
    }
    EXPECT_EQ(handler_of(signo), reinterpret_cast<void*>(SIG_IGN));
    // The next watch of it, once it is no longer ignored, takes it.
    signal(signo, SIG_DFL);
    rt::SignalWatch watch(signo);
    raise(signo);
    EXPECT_EQ(watch.take(), 1u);
  }
}

TEST(SignalWatch, WaitWakesOnSignalFromAnotherThreadAndIsCancellable) {
  rt::SignalWatch interrupt(SIGINT);
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    EXPECT_THROW(interrupt.wait(), rt::Cancelled);
  }
  std::thread sender([] {
    std::this_thread::sleep_for(10ms);
    kill(getpid(), SIGINT);
  });
  rt::CancelScope limit(Clock::now() + 10s, "test limit");
  EXPECT_NO_THROW(interrupt.wait());
  sender.join();
}
