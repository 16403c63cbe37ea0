#include "rt/cancel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace tovra::rt {

struct CancelState {
  std::shared_ptr<CancelState> parent;
  std::optional<Clock::time_point> deadline;
  std::string deadline_reason;

  std::mutex mu;
  bool fired = false;    // this scope fired itself
  bool stopped = false;  // this scope or one around it fired
  std::string reason;
  Clock::time_point fired_at;  // when it fired (a deadline: the deadline)
  std::vector<std::weak_ptr<CancelState>> children;
  // Readable once stopped. Made by the first wait under the scope: most
  // scopes (a request that never waits) need none.
  int efd = -1;

  ~CancelState() {
    if (efd >= 0) ::close(efd);
  }
};

namespace {

thread_local std::shared_ptr<CancelState> t_current;

void signal_fd(int fd) noexcept {
  uint64_t one = 1;
  // Only fails if the counter would overflow, which cannot happen here.
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Marks `s` and every scope nested in it as stopped.
void mark_stopped(const std::shared_ptr<CancelState>& s) noexcept {
  std::vector<std::shared_ptr<CancelState>> children;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->stopped = true;
    if (s->efd >= 0) signal_fd(s->efd);
    for (auto& weak : s->children)
      if (auto child = weak.lock()) children.push_back(std::move(child));
    s->children.clear();
  }
  for (auto& child : children) mark_stopped(child);
}

void fire(const std::shared_ptr<CancelState>& s, std::string reason, Clock::time_point at) noexcept {
  {
    std::lock_guard lock(s->mu);
    if (!s->fired) {
      s->fired = true;
      s->reason = std::move(reason);
      s->fired_at = at;
    }
  }
  mark_stopped(s);
}

std::shared_ptr<CancelState> make_child(const std::shared_ptr<CancelState>& parent) {
  auto child = std::make_shared<CancelState>();
  child->parent = parent;
  bool stopped;
  {
    std::lock_guard lock(parent->mu);
    // Drop expired entries now and then so long-lived parents stay small.
    if (parent->children.size() >= 64 && parent->children.size() % 64 == 0)
      std::erase_if(parent->children, [](auto& w) { return w.expired(); });
    parent->children.push_back(child);
    stopped = parent->stopped;
  }
  if (stopped) mark_stopped(child);
  return child;
}

const std::shared_ptr<CancelState>& current_state() {
  if (!t_current) t_current = std::make_shared<CancelState>();
  return t_current;
}

// The scope's wake-up descriptor, made on first use; readable at once when
// the scope was stopped before.
int wake_fd(CancelState& s) {
  std::lock_guard lock(s.mu);
  if (s.efd < 0) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw os_error("Could not create a cancellation event", errno);
    s.efd = fd;
    if (s.stopped) signal_fd(fd);
  }
  return s.efd;
}

// Fires every scope on the chain whose deadline has passed, then, if the
// scope is stopped, throws for the scope that fired first, the outer one on
// ties. A wait wakes a little after a deadline, when one set just after it
// (an inner run limit started a moment later) may have passed too: the
// earlier one is what stopped the work.
void throw_if_stopped(const std::shared_ptr<CancelState>& innermost) {
  auto now = Clock::now();
  for (auto p = innermost; p; p = p->parent)
    if (p->deadline && *p->deadline <= now) fire(p, p->deadline_reason, *p->deadline);
  {
    std::lock_guard lock(innermost->mu);
    if (!innermost->stopped) return;
  }
  const CancelState* first = nullptr;
  Clock::time_point first_at;
  std::string reason;
  for (auto p = innermost.get(); p; p = p->parent.get()) {
    std::lock_guard lock(p->mu);
    if (p->fired && (!first || p->fired_at <= first_at)) {
      first = p;
      first_at = p->fired_at;
      reason = p->reason;
    }
  }
  if (first) throw Cancelled{std::move(reason), first};
}

int timeout_ms(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up, so a wait never wakes before its deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

std::optional<Clock::time_point> chain_deadline(const std::shared_ptr<CancelState>& s) {
  std::optional<Clock::time_point> earliest;
  for (auto p = s.get(); p; p = p->parent.get())
    if (p->deadline && (!earliest || *p->deadline < *earliest)) earliest = p->deadline;
  return earliest;
}

}  // namespace

void CancelToken::cancel(std::string reason) const noexcept {
  if (state_) fire(state_, std::move(reason), Clock::now());
}

bool CancelToken::stopped() const noexcept {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

CancelToken CancelToken::child() const {
  return CancelToken(state_ ? make_child(state_) : std::make_shared<CancelState>());
}

CancelToken CancelToken::root() { return CancelToken(std::make_shared<CancelState>()); }

CancelScope::CancelScope() : token_(make_child(current_state())), previous_(t_current) {
  t_current = token_.state();
}

CancelScope::CancelScope(Clock::time_point deadline, std::string reason)
    : token_(make_child(current_state())), previous_(t_current) {
  token_.state()->deadline = deadline;
  token_.state()->deadline_reason = std::move(reason);
  t_current = token_.state();
}

CancelScope::CancelScope(CancelToken token) : token_(std::move(token)), previous_(t_current) {
  if (!token_.state()) token_ = CancelToken::root();
  t_current = token_.state();
}

CancelScope::~CancelScope() { t_current = std::move(previous_); }

CancelToken current() { return CancelToken(current_state()); }

void check_cancelled() { throw_if_stopped(current_state()); }

int poll(std::span<pollfd> fds, std::optional<Clock::time_point> until) {
  const auto& scope = current_state();
  throw_if_stopped(scope);
  auto scope_deadline = chain_deadline(scope);
  auto wake = until;
  if (scope_deadline && (!wake || *scope_deadline < *wake)) wake = scope_deadline;

  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{wake_fd(*scope), POLLIN, 0});
  for (;;) {
    int n = ::poll(all.data(), all.size(), timeout_ms(wake));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error("Waiting for input or output failed", errno);
    }
    if (all.back().revents != 0 || (scope_deadline && Clock::now() >= *scope_deadline))
      throw_if_stopped(scope);
    if (n == 0) {
      if (until && Clock::now() >= *until) return 0;
      continue;  // woke early (rounding); wait again
    }
    int ready = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = all[i].revents;
      if (all[i].revents) ++ready;
    }
    if (ready) return ready;
  }
}

short wait_fd(int fd, short events) {
  pollfd p{fd, events, 0};
  poll(std::span(&p, 1));
  return p.revents;
}

short wait_fd_until(int fd, short events, Clock::time_point until) {
  pollfd p{fd, events, 0};
  return poll(std::span(&p, 1), until) ? p.revents : 0;
}

void sleep_until(Clock::time_point until) {
  std::span<pollfd> none;
  while (Clock::now() < until) poll(none, until);
  check_cancelled();
}

void sleep_for(Clock::duration d) { sleep_until(Clock::now() + d); }

Event::Event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw os_error("Could not create an event", errno);
}

Event::~Event() { ::close(fd_); }

void Event::set() noexcept { signal_fd(fd_); }

void Event::reset() noexcept {
  uint64_t value;
  [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool Event::is_set() const noexcept {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

bool Event::wait(std::optional<Clock::time_point> until) const {
  pollfd p{fd_, POLLIN, 0};
  return poll(std::span(&p, 1), until) > 0;
}

}  // namespace tovra::rt
