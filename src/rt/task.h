// Tasks: threads with an outcome, and sets of them.
//
// A task runs one function on a thread of its own for as long as it runs (a
// reused worker of the task pool, pool.h) under its own root cancellation
// scope. Aborting a task fires that scope, which stops the task at its next
// wait (every wait goes through rt::poll); the Cancelled exception then
// unwinds the task's stack, so its guards are released on the way out.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/cancel.h"

namespace tovra::rt {

// How a task ended.
enum class TaskEnd {
  returned,  // the function returned (with its value)
  aborted,   // a Cancelled escaped the function
  failed,    // any other exception escaped the function
};

// What a finished task left behind.
template <class T>
struct TaskOutcome {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  TaskEnd end = TaskEnd::returned;
  std::optional<Value> value;  // set when returned
  std::string reason;          // the Cancelled reason when aborted
  std::exception_ptr error;    // the escaped exception when failed

  bool returned() const noexcept { return end == TaskEnd::returned; }
  bool aborted() const noexcept { return end == TaskEnd::aborted; }
  bool failed() const noexcept { return end == TaskEnd::failed; }

  // The value when returned; rethrows the escaped exception when failed;
  // throws Cancelled{reason} when aborted.
  T get() && {
    if (end == TaskEnd::failed) std::rethrow_exception(error);
    if (end == TaskEnd::aborted) throw Cancelled{reason};
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

namespace detail {

struct TaskCore {
  CancelToken token = CancelToken::root();
  Event done;
  std::shared_ptr<Event> notify;  // a TaskSet's event, set after `done`
  mutable std::mutex mu;
  std::thread::id runner;  // the worker running the task, once it started
  bool finished = false;
  TaskEnd end = TaskEnd::returned;
  std::string reason;
  std::exception_ptr error;

  void start() noexcept;
  void finish(TaskEnd how, std::string why, std::exception_ptr err) noexcept;
  bool is_finished() const noexcept;
  // Waits, without honouring cancellation, until the task has finished;
  // returns at once on the task's own thread, which would wait forever.
  void await_end() const noexcept;
};

template <class T>
struct TaskState : TaskCore {
  std::optional<typename TaskOutcome<T>::Value> value;
};

// Names the calling thread, cut to the 15 bytes Linux allows; failure ignored.
void set_thread_name(const std::string& name) noexcept;

// Runs `body` on a worker of the task pool; a failure becomes tovra::Error
// "Could not start a thread".
void start_task(std::function<void()> body);

template <class T, class Fn>
void run_task(const std::shared_ptr<TaskState<T>>& st, const std::string& name, std::optional<Fn>& fn) {
  set_thread_name(name);
  st->start();
  TaskEnd how = TaskEnd::returned;
  std::string why;
  std::exception_ptr err;
  {
    CancelScope scope(st->token);
    try {
      if constexpr (std::is_void_v<T>) {
        std::invoke(*fn);
        st->value.emplace();
      } else {
        st->value.emplace(std::invoke(*fn));
      }
    } catch (const Cancelled& c) {
      how = TaskEnd::aborted;
      why = c.reason;
    } catch (...) {
      how = TaskEnd::failed;
      err = std::current_exception();
    }
    // Captured guards are released before anyone learns that the task ended.
    try {
      fn.reset();
    } catch (...) {
    }
  }
  st->finish(how, std::move(why), err);
}

}  // namespace detail

template <class T>
class TaskSet;

// Handle of one running task. Move-only; not thread-safe (one owner), except
// abort(), which any thread may call through token().
//
// Dropping a task that was neither joined nor detached aborts it and lets it
// end on its own: the destructor never blocks and never throws.
template <class T = void>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ~Task() { drop(); }

  // True while the handle refers to a task (not joined, detached or moved).
  bool valid() const noexcept { return state_ != nullptr; }

  // The task's root scope; cancel() on it aborts the task.
  CancelToken token() const { return state_ ? state_->token : CancelToken(); }

  // Requests the task to stop at its next wait; does not wait. Never throws.
  void abort(std::string reason = "aborted") const noexcept {
    if (state_) state_->token.cancel(std::move(reason));
  }

  // Lets the work finish on its own; its result is thrown away. The handle
  // becomes empty.
  void detach() noexcept { state_.reset(); }

  // True once the task has ended (its outcome is ready).
  bool finished() const noexcept { return state_ && state_->is_finished(); }

  // A descriptor that becomes readable when the task ends: a ready-source
  // for rt::poll and rt::select. Valid while the handle is.
  int ready_fd() const noexcept { return state_ ? state_->done.fd() : -1; }

  // Waits for the task to end and returns its outcome; the handle becomes
  // empty. The wait is cancellable: on Cancelled the task is untouched and
  // the handle still valid.
  TaskOutcome<T> join() {
    state_->done.wait();
    return collect();
  }

  // Aborts the task and waits, without honouring cancellation, until it has
  // ended; returns its outcome. Never throws. Use where the caller must know
  // the task is gone (dropping the branches of a race, a cancel request).
  TaskOutcome<T> abort_and_join(std::string reason = "aborted") noexcept {
    if (!finished()) abort(std::move(reason));  // an ended task has nothing to stop
    return collect();
  }

 private:
  template <class U, class Fn>
  friend Task<U> spawn_task(std::string name, Fn&& fn, std::shared_ptr<Event> notify);

  TaskOutcome<T> collect() noexcept {
    state_->await_end();
    TaskOutcome<T> out;
    {
      std::lock_guard lock(state_->mu);
      out.end = state_->end;
      out.reason = state_->reason;
      out.error = state_->error;
    }
    if (out.end == TaskEnd::returned) out.value = std::move(state_->value);
    state_.reset();
    return out;
  }

  void drop() noexcept {
    abort();
    detach();
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `fn` on a pooled thread named `name` (cut to 15 bytes) under a new
// root scope. `notify`, if given, is set when the task ends (after its outcome is
// recorded). Throws tovra::Error if the thread cannot be started.
template <class T, class Fn>
Task<T> spawn_task(std::string name, Fn&& fn, std::shared_ptr<Event> notify) {
  using F = std::decay_t<Fn>;
  Task<T> task;
  auto st = std::make_shared<detail::TaskState<T>>();
  st->notify = std::move(notify);
  auto body = std::make_shared<std::optional<F>>(std::in_place, std::forward<Fn>(fn));
  detail::start_task([st, name = std::move(name), body] { detail::run_task<T, F>(st, name, *body); });
  task.state_ = std::move(st);
  return task;
}

// Starts `fn()` as a task; see spawn_task.
template <class Fn>
auto spawn(std::string name, Fn&& fn) {
  using T = std::invoke_result_t<std::decay_t<Fn>&>;
  return spawn_task<T>(std::move(name), std::forward<Fn>(fn), nullptr);
}

// Starts `body` on an operating-system thread of its own, named `name` (cut
// to the 15 bytes Linux allows; a naming failure is ignored), and lets it run
// to its end unobserved: nobody joins it, and the process may end while it
// runs (end it with rt::end_process then, never a normal return). `body`
// must catch what it throws. Throws tovra::Error whose message is the OS
// error text, with no text of its own, when the thread cannot be started.
void start_detached(std::string name, std::function<void()> body);

// A task handle whose destructor aborts the task without waiting for it.
template <class T = void>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(Task<T> task) noexcept : task_(std::move(task)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&&) noexcept = default;
  ~AbortOnDrop() {
    task_.abort();
    task_.detach();
  }

  Task<T>& task() noexcept { return task_; }
  Task<T>* operator->() noexcept { return &task_; }

 private:
  Task<T> task_;
};

// Many tasks owned together, collected as they finish. Owned by one thread
// (not thread-safe). Destroying the set aborts every task without waiting.
template <class T = void>
class TaskSet {
 public:
  using Id = uint64_t;

  TaskSet() : notify_(std::make_shared<Event>()) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `fn()` as a task of this set and returns its id (unique within
  // the set). Throws tovra::Error if the thread cannot be started.
  template <class Fn>
  Id spawn(std::string name, Fn&& fn) {
    Id id = ++last_id_;
    tasks_.emplace_back(id, spawn_task<T>(std::move(name), std::forward<Fn>(fn), notify_));
    return id;
  }

  size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }

  // Requests the task `id` to stop; unknown ids are ignored. Does not wait.
  void abort(Id id, std::string reason = "aborted") noexcept {
    for (auto& [tid, task] : tasks_)
      if (tid == id) task.abort(std::move(reason));
  }

  // Requests every task to stop and forgets them all; does not wait.
  void abort_all(std::string reason = "aborted") noexcept {
    for (auto& entry : tasks_) entry.second.abort(reason);
    tasks_.clear();
  }

  // Aborts every task and waits (not cancellably) until all have ended; the
  // outcomes are discarded. Never throws.
  void abort_all_and_join(std::string reason = "aborted") noexcept {
    for (auto& entry : tasks_) entry.second.abort(reason);
    for (auto& entry : tasks_) entry.second.abort_and_join(reason);
    tasks_.clear();
  }

  // Removes and returns a task that has ended, waiting (cancellably) for one
  // if none has. Returns nullopt when the set is empty.
  std::optional<std::pair<Id, TaskOutcome<T>>> next_finished() {
    for (;;) {
      if (tasks_.empty()) return std::nullopt;
      if (auto done = try_next_finished()) return done;
      notify_->wait();
    }
  }

  // As next_finished, but returns nullopt at once when no task has ended.
  std::optional<std::pair<Id, TaskOutcome<T>>> try_next_finished() {
    // Reset before scanning: a task ending during the scan sets it again.
    notify_->reset();
    size_t index = tasks_.size();
    bool more = false;
    for (size_t i = 0; i < tasks_.size(); ++i) {
      if (!tasks_[i].second.finished()) continue;
      if (index != tasks_.size()) {
        more = true;
        break;
      }
      index = i;
    }
    if (more) notify_->set();  // others are still waiting to be collected
    if (index == tasks_.size()) return std::nullopt;
    // The task has ended, so this neither aborts anything nor waits.
    std::pair<Id, TaskOutcome<T>> found(tasks_[index].first, tasks_[index].second.abort_and_join());
    tasks_.erase(tasks_.begin() + static_cast<std::ptrdiff_t>(index));
    return found;
  }

  // Readable while a task has ended and was not yet collected: a
  // ready-source for rt::select. Valid for the life of the set.
  int ready_fd() const noexcept { return notify_->fd(); }

 private:
  std::shared_ptr<Event> notify_;
  std::vector<std::pair<Id, Task<T>>> tasks_;
  Id last_id_ = 0;
};

}  // namespace tovra::rt
