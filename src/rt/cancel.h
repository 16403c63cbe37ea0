// Cooperative cancellation.
//
// Every thread has a current cancellation scope. Scopes nest: a scope is
// stopped when it fires itself (cancel(), or its deadline passing) or when any
// scope around it fires. Every wait in the program goes through rt::poll (or a
// wait built on it), which watches the current scope, so stopping a scope
// reaches whatever the thread is blocked in. A stopped wait throws
// rt::Cancelled for the scope on its chain that fired first (a deadline
// fires at its deadline; the outer scope wins a tie), so of two deadlines
// that have both passed by the time the wait wakes, the earlier is reported.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "support/error.h"

namespace tovra::rt {

using Clock = std::chrono::steady_clock;

struct CancelState;

// Thrown by a wait whose scope was stopped. Deliberately derives from
// nothing, so that no `catch (const std::exception&)` turns an abort into an
// ordinary error. Catch it only at a task's boundary or at the scope that
// owns the deadline.
struct Cancelled {
  std::string reason;
  // Identity of the scope that fired (compared, never dereferenced).
  const void* scope = nullptr;
};

// A shareable handle to one scope. Thread-safe; copies refer to the same
// scope. A default-constructed token refers to no scope and never fires.
class CancelToken {
 public:
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}

  // Fires the scope with `reason` (the first reason wins) and stops every
  // scope nested in it. Safe from any thread; never throws.
  void cancel(std::string reason) const noexcept;
  // True once this scope or a scope around it has fired.
  bool stopped() const noexcept;
  // A new scope nested in this one, not yet current on any thread.
  CancelToken child() const;
  // A new scope with no parent: stopped only by its own cancel or deadline.
  static CancelToken root();

  const std::shared_ptr<CancelState>& state() const noexcept { return state_; }

 private:
  std::shared_ptr<CancelState> state_;
};

// Makes a scope current on this thread until destroyed (destroy in reverse
// order of creation, on the same thread).
class CancelScope {
 public:
  // A new scope nested in the current one.
  CancelScope();
  // A new nested scope that fires with `reason` at `deadline`.
  CancelScope(Clock::time_point deadline, std::string reason);
  // Makes an existing scope (for example a task's root) current.
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  const CancelToken& token() const noexcept { return token_; }

 private:
  CancelToken token_;
  std::shared_ptr<CancelState> previous_;
};

// The current scope of this thread (a root that never fires if none was set).
CancelToken current();

// Throws Cancelled if the current scope is stopped or one of the deadlines
// around it has passed, for the scope that fired first.
void check_cancelled();

// poll(2) over `fds` that also wakes when the current scope is stopped.
// Returns the number of ready entries (revents set as poll sets them), or 0
// when `until` passed first. Throws Cancelled when stopped (also when a scope
// deadline passes) and tovra::Error when poll itself fails. EINTR is retried.
int poll(std::span<pollfd> fds, std::optional<Clock::time_point> until = std::nullopt);

// Waits until `fd` is ready for `events`; returns its revents. Cancellable.
short wait_fd(int fd, short events);
// As wait_fd, but returns 0 when `until` passes first.
short wait_fd_until(int fd, short events, Clock::time_point until);

// Cancellable sleeps.
void sleep_until(Clock::time_point until);
void sleep_for(Clock::duration d);

// Runs fn() in a nested scope that fires at `deadline`. If that deadline is
// what stops fn, throws tovra::Error(message); every other Cancelled (an
// outer abort, another deadline) goes on up unchanged.
template <class Fn>
decltype(auto) with_deadline(Clock::time_point deadline, std::string message, Fn&& fn) {
  CancelScope scope(deadline, "deadline");
  try {
    return std::forward<Fn>(fn)();
  } catch (const Cancelled& c) {
    if (c.scope == scope.token().state().get()) throw Error(std::move(message));
    throw;
  }
}

// An eventfd that is readable while set: a ready-source for rt::poll and
// rt::select. set() and reset() are thread-safe and never throw.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set() noexcept;
  void reset() noexcept;
  bool is_set() const noexcept;
  // Cancellable wait until set; returns false if `until` passed first.
  bool wait(std::optional<Clock::time_point> until = std::nullopt) const;
  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace tovra::rt
