/*
 * Records how a task ended, wakes its waiters, and starts pooled and detached threads. The worker
 * calls start() before the task's function and finish() after it. Both write under `mu`, which
 * readers take too.
 */
#include "rt/task.h"

#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "rt/pool.h"
#include "support/error.h"

namespace tovra::rt::detail {

void TaskCore::start() noexcept {
  std::lock_guard lock(mu);
  runner = std::this_thread::get_id();
}

void TaskCore::finish(TaskEnd how, std::string why, std::exception_ptr err) noexcept {
  {
    std::lock_guard lock(mu);
    finished = true;
    end = how;
    reason = std::move(why);
    error = std::move(err);
  }
  done.set();
  // Set after `finished`: TaskSet resets this event and then scans, so an earlier set could be
  // lost and leave next_finished() asleep.
  if (notify) notify->set();
}

bool TaskCore::is_finished() const noexcept {
  std::lock_guard lock(mu);
  return finished;
}

void TaskCore::await_end() const noexcept {
  {
    std::lock_guard lock(mu);
    // Until start() runs, `runner` is the default id, which matches no running thread.
    if (finished || runner == std::this_thread::get_id()) return;
  }
  // Polled directly because done.wait() can throw Cancelled, which must not leave a noexcept
  // function.
  pollfd p{done.fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void set_thread_name(const std::string& name) noexcept {
  // Linux allows 15 bytes plus the terminating zero; a longer name fails.
  char cut[16] = {};
  // copy() adds no terminator; the zeroed sixteenth byte ends a 20-byte name after 15.
  name.copy(cut, 15);
  // A pooled thread often runs task after task of the same name.
  thread_local char current[16] = {};
  if (std::char_traits<char>::compare(cut, current, sizeof cut) == 0) return;
  if (pthread_setname_np(pthread_self(), cut) == 0) std::char_traits<char>::copy(current, cut, sizeof cut);
}

void start_task(std::function<void()> body) { task_pool().submit(std::move(body)); }

}  // namespace tovra::rt::detail

namespace tovra::rt {

void start_detached(std::string name, std::function<void()> body) {
  try {
    std::thread([name = std::move(name), body = std::move(body)]() {
      detail::set_thread_name(name);
      body();
    }).detach();
  } catch (const std::system_error& e) {
    throw Error(os_error_text(e.code().value()));
  }
}

}  // namespace tovra::rt
