#include "rt/sync.h"

namespace tovra::rt {

Mutex::Mutex() { free_.set(); }

void Mutex::lock() {
  // A free mutex is taken even in a stopped scope, so clean-up can lock.
  for (;;) {
    if (try_lock()) return;
    free_.wait();
  }
}

bool Mutex::try_lock() noexcept {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  free_.reset();
  return true;
}

void Mutex::unlock() noexcept {
  std::lock_guard lock(mu_);
  locked_ = false;
  free_.set();
}

}  // namespace tovra::rt
