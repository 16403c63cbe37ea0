// Channels between threads: unbounded and bounded multi-producer queues with
// one receiver, and one-shot slots. Every end offers a descriptor for
// rt::select, and every wait is cancellable.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/cancel.h"
#include "rt/short_mutex.h"

namespace tovra::rt {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(size_t cap) : capacity(cap) {}

  ShortMutex mu;
  std::deque<T> queue;
  size_t capacity;  // 0: unbounded
  size_t senders = 1;
  bool receiver_alive = true;
  Event readable;       // set while an item is queued or every sender is gone
  Event writable;       // set while there is room or the receiver is gone
  Event receiver_gone;  // set once the receiver is dropped
  // What the two events show, so that only a change costs a system call.
  bool readable_set = false;
  bool writable_set = false;

  // Brings the events in line with the state; call with `mu` held.
  void update() noexcept {
    show(readable, readable_set, !queue.empty() || senders == 0);
    show(writable, writable_set, !receiver_alive || capacity == 0 || queue.size() < capacity);
  }

  static void show(Event& event, bool& shown, bool want) noexcept {
    if (want == shown) return;
    if (want)
      event.set();
    else
      event.reset();
    shown = want;
  }
};

}  // namespace detail

// Result of a send that must not wait.
enum class TrySend { sent, full, closed };

template <class T>
class Receiver;

// The sending end. Copies share the channel; the channel closes for the
// receiver when the last copy is dropped. Thread-safe: each copy may be used
// from its own thread.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lock(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`. On an unbounded channel this never waits; on a bounded
  // one it waits (cancellably) for room. Returns false, dropping the value,
  // when the receiver is gone.
  bool send(T value) const {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_alive) return false;
        if (s_->capacity == 0 || s_->queue.size() < s_->capacity) {
          s_->queue.push_back(std::move(value));
          s_->update();
          return true;
        }
      }
      s_->writable.wait();
    }
  }

  // Queues `value` if there is room now. `value` is moved from only when the
  // result is TrySend::sent.
  TrySend try_send(T&& value) const {
    std::lock_guard lock(s_->mu);
    if (!s_->receiver_alive) return TrySend::closed;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return TrySend::full;
    s_->queue.push_back(std::move(value));
    s_->update();
    return TrySend::sent;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(s_->mu);
    return !s_->receiver_alive;
  }
  // Readable once the receiver is gone: a ready-source for rt::select.
  int closed_fd() const noexcept { return s_->receiver_gone.fd(); }

  // Drops this sender now.
  void reset() noexcept {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mu);
      --s_->senders;
      s_->update();
    }
    s_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The receiving end. Move-only; used by one thread at a time. Dropping it
// drops every queued item and makes later sends fail.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, waiting (cancellably) until one is queued. Returns
  // nullopt once every sender is gone and the queue is empty.
  std::optional<T> recv() {
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->queue.empty()) return pop();
        if (s_->senders == 0) return std::nullopt;
      }
      s_->readable.wait();
    }
  }

  // The next item if one is queued now, else nullopt (see closed()).
  std::optional<T> try_recv() {
    std::lock_guard lock(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    return pop();
  }

  // True when every sender is gone and nothing is left to receive.
  bool closed() const {
    std::lock_guard lock(s_->mu);
    return s_->senders == 0 && s_->queue.empty();
  }

  // Readable while an item is queued or the channel is closed: a
  // ready-source for rt::select.
  int ready_fd() const noexcept { return s_->readable.fd(); }

  // Drops the receiver now: queued items are dropped, later sends fail.
  void close() noexcept {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->queue);
      s_->update();
      s_->receiver_gone.set();
    }
    s_.reset();
  }

 private:
  // Call with the lock held.
  std::optional<T> pop() {
    std::optional<T> v(std::move(s_->queue.front()));
    s_->queue.pop_front();
    s_->update();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// A channel whose send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto s = std::make_shared<detail::ChannelState<T>>(0);
  s->update();
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity ? capacity : 1);
  s->update();
  return {Sender<T>(s), Receiver<T>(s)};
}

// The sending end of a one-shot slot. Move-only. Dropped without sending, it
// wakes the receiver, which then gets nothing.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(Sender<T> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // Delivers `value` (never waits); returns false when the receiver is gone.
  // The sender is used up either way.
  bool send(T value) {
    bool ok = s_.try_send(std::move(value)) == TrySend::sent;
    s_.reset();
    return ok;
  }
  bool is_closed() const { return s_.is_closed(); }
  int closed_fd() const noexcept { return s_.closed_fd(); }

 private:
  Sender<T> s_;
};

// The receiving end of a one-shot slot.
template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(Receiver<T> r) : r_(std::move(r)) {}

  // The value, waiting (cancellably) for it; nullopt if the sender was
  // dropped without sending.
  std::optional<T> recv() { return r_.recv(); }
  std::optional<T> try_recv() { return r_.try_recv(); }
  // Readable once a value was sent or the sender is gone.
  int ready_fd() const noexcept { return r_.ready_fd(); }

 private:
  Receiver<T> r_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = bounded<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace tovra::rt
