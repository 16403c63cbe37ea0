// A mutex whose lock can be cancelled, and a once-cell whose initialisation
// can be cancelled or fail and be retried.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "rt/cancel.h"

namespace tovra::rt {

// A mutex for state held across waits (an engine registry, say). lock()
// waits cancellably; unlock() never throws. Meets the Lockable requirements,
// so std::unique_lock<rt::Mutex> and std::lock_guard<rt::Mutex> work. Not
// recursive; unlock only from the thread that locked.
class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the mutex, waiting while another thread holds it. Throws Cancelled
  // (without holding the mutex) when the scope is stopped during that wait.
  void lock();
  // Takes the mutex if it is free now.
  bool try_lock() noexcept;
  void unlock() noexcept;

 private:
  std::mutex mu_;
  bool locked_ = false;
  Event free_;  // set while unlocked
};

// A value made once, on first use, by whichever caller gets there first;
// later callers read it without locking. If the initialiser throws (or is
// cancelled) nothing is stored and the next caller runs its initialiser.
// Thread-safe.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value if it has been made, else null.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // The value, making it with `init()` if no one has yet. A caller waiting
  // for another caller's initialiser waits cancellably. Whatever `init`
  // throws (Cancelled included) goes to this caller, and the cell stays
  // empty.
  template <class Fn>
  const T& get_or_init(Fn&& init) {
    if (const T* v = get()) return *v;
    std::lock_guard lock(init_mu_);
    if (const T* v = get()) return *v;
    value_.emplace(std::forward<Fn>(init)());
    ready_.store(true, std::memory_order_release);
    return *value_;
  }

 private:
  Mutex init_mu_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace tovra::rt
