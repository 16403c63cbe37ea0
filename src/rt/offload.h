// Running one blocking operation off the waiting thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rt/cancel.h"

namespace tovra::rt {

namespace detail {

// Queues `job` on the shared pool of blocking workers (started on demand,
// ended when idle). Throws tovra::Error if no worker can be started and none
// is free.
void submit_blocking(std::function<void()> job);

template <class T>
struct OffloadState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  Event done;
  std::mutex mu;
  std::optional<Value> value;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `job` on a blocking worker and returns at once, without a way to wait
// for it: the job must own what it uses and report its result itself (over
// a channel, say), and must not throw. Nothing cancels it. Throws
// tovra::Error if no worker can be started and none is free.
inline void spawn_blocking(std::function<void()> job) { detail::submit_blocking(std::move(job)); }

// Runs `fn()` on a blocking worker and waits, cancellably, for its result
// (or rethrows what it threw). A waiter that is cancelled stops waiting at
// once and throws Cancelled; the worker still runs `fn` to its end and its
// result is dropped, so `fn` must own (capture by value) what it uses. The
// worker runs under its own root scope: a cancelled waiter does not stop it.
// A caller whose scope is stopped already throws Cancelled at once and `fn`
// never runs: an aborted install must not start its rename afterwards.
// Use it for one operation at a time (one file read, write or sync, one
// native call), and keep guards on the waiting side.
template <class Fn>
auto offload(Fn&& fn) -> std::invoke_result_t<std::decay_t<Fn>&> {
  using T = std::invoke_result_t<std::decay_t<Fn>&>;
  check_cancelled();
  auto st = std::make_shared<detail::OffloadState<T>>();
  auto work = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(fn));
  detail::submit_blocking([st, work] {
    std::optional<typename detail::OffloadState<T>::Value> value;
    std::exception_ptr error;
    try {
      CancelScope own(CancelToken::root());
      if constexpr (std::is_void_v<T>) {
        (*work)();
        value.emplace();
      } else {
        value.emplace((*work)());
      }
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard lock(st->mu);
      st->value = std::move(value);
      st->error = error;
    }
    st->done.set();
  });
  st->done.wait();
  std::lock_guard lock(st->mu);
  if (st->error) std::rethrow_exception(st->error);
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

}  // namespace tovra::rt
