#include "rt/task.h"

#include <pthread.h>

#include <system_error>

#include "support/error.h"

namespace tovra::rt::detail {

void TaskCore::finish(TaskEnd how, std::string why, std::exception_ptr err) noexcept {
  {
    std::lock_guard lock(mu);
    finished = true;
    end = how;
    reason = std::move(why);
    error = std::move(err);
  }
  done.set();
  if (notify) notify->set();
}

bool TaskCore::is_finished() const noexcept {
  std::lock_guard lock(mu);
  return finished;
}

void set_thread_name(const std::string& name) noexcept {
  // Linux allows 15 bytes plus the terminating zero; a longer name fails.
  std::string cut = name.substr(0, 15);
  [[maybe_unused]] int rc = pthread_setname_np(pthread_self(), cut.c_str());
}

std::thread start_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    throw os_error("Could not start a thread", e.code().value());
  }
}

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
