// A mutex for critical sections of a few instructions.
#pragma once

#include <pthread.h>

namespace tovra::rt::detail {

// A waiter spins a little before it sleeps: the holder is about to let go,
// and a sleeping waiter would cost a second wake-up. This matters where one
// thread wakes another and then still holds the lock for an instant (a
// channel's sender setting the receiver's event). BasicLockable, for
// std::lock_guard and std::unique_lock.
class ShortMutex {
 public:
  ShortMutex() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ShortMutex() { pthread_mutex_destroy(&mu_); }
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() noexcept { pthread_mutex_lock(&mu_); }
  bool try_lock() noexcept { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() noexcept { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace tovra::rt::detail
