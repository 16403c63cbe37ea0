/*
 * Checks the unbounded, bounded and one-shot channels between threads: order and delivery of
 * values, what each end sees when the other goes away, and how blocking calls react to a cancel
 * scope. Descriptors from the channels are also polled or given to select, which must agree with
 * the state of the queue and the receiver.
 */
#include "rt/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "rt/select.h"

using namespace std::chrono_literals;
namespace rt = tovra::rt;
using rt::Clock;

TEST(Unbounded, ManySendersOneReceiverClosesWhenAllSendersGone) {
  auto [tx, rx] = rt::unbounded<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < 100; ++i) EXPECT_TRUE(tx.send(p * 1000 + i));
    });
  // Each producer has its own copy of the sender. The original must go too, or the loop below
  // would wait forever after the last value.
  tx.reset();
  std::vector<int> last(4, -1);
  int count = 0;
  // Tests whether a value came, not the value itself, so the 0 sent first by producer 0 does not
  // end the loop.
  while (auto v = rx.recv()) {
    // Undoes p * 1000 + i: 3042 is value 42 of producer 3. This works because i stays below 1000.
    int p = *v / 1000, i = *v % 1000;
    EXPECT_EQ(i, last[p] + 1) << "order within one sender is kept";
    last[p] = i;
    ++count;
  }
  EXPECT_EQ(count, 400);
  EXPECT_TRUE(rx.closed());
  for (auto& t : producers) t.join();
}

TEST(Unbounded, SendReportsReceiverGoneAndClosedFdFires) {
  auto [tx, rx] = rt::unbounded<std::string>();
  EXPECT_FALSE(tx.is_closed());
  rt::ReadySource closed = rt::on_fd(tx.closed_fd());
  std::thread dropper([rx = std::move(rx)]() mutable {
    std::this_thread::sleep_for(10ms);
    rx.close();
  });
  // Blocks until the other thread closes the receiver, so the checks after it need no sleep.
  EXPECT_EQ(rt::select(std::span(&closed, 1)).size(), 1u);
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
  dropper.join();
}

TEST(Unbounded, ReceiveIsCancellableAndReadyFdTracksQueue) {
  auto [tx, rx] = rt::unbounded<int>();
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    EXPECT_THROW(rx.recv(), rt::Cancelled);
  }
  rt::ReadySource src = rt::on_fd(rx.ready_fd());
  tx.send(1);
  // The cancelled recv above did no lasting harm: the channel still delivers.
  EXPECT_EQ(rt::select(std::span(&src, 1)).size(), 1u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  pollfd p{rx.ready_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "not readable once drained";
}

TEST(Bounded, TrySendReportsFullAndClosed) {
  auto [tx, rx] = rt::bounded<std::string>(1);
  std::string a = "a", b = "b";
  EXPECT_EQ(tx.try_send(std::move(a)), rt::TrySend::sent);
  EXPECT_EQ(tx.try_send(std::move(b)), rt::TrySend::full);
  EXPECT_EQ(b, "b") << "a refused value is not taken";
  EXPECT_EQ(rx.recv(), "a");
  EXPECT_EQ(tx.try_send(std::move(b)), rt::TrySend::sent);
  rx.close();
  std::string c = "c";
  // The second value was sent but never received, yet the answer is closed and not full.
  EXPECT_EQ(tx.try_send(std::move(c)), rt::TrySend::closed);
}

TEST(Bounded, BlockingSendWaitsForRoomAndIsCancellable) {
  auto [tx, rx] = rt::bounded<int>(1);
  ASSERT_TRUE(tx.send(1));
  {
    rt::CancelScope scope(Clock::now() + 20ms, "deadline");
    // The cancelled 2 must not stay queued; the receives below get 1 and then 3.
    EXPECT_THROW(tx.send(2), rt::Cancelled);
  }
  std::thread consumer([&rx] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(rx.recv(), 1);
  });
  EXPECT_TRUE(tx.send(3));
  consumer.join();
  EXPECT_EQ(rx.recv(), 3);
}

TEST(Oneshot, ValueOrSenderDropped) {
  {
    auto [tx, rx] = rt::oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable { tx.send(5); });
    EXPECT_EQ(rx.recv(), 5);
    t.join();
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    // The thread ends without sending, and destroying its lambda drops the sender, which wakes
    // recv with no value.
    std::thread t([tx = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
    auto start = Clock::now();
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_LT(Clock::now() - start, 2s);
    t.join();
  }
  {
    auto [tx, rx] = rt::oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}
