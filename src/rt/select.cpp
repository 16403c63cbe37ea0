#include "rt/select.h"

#include <algorithm>
#include <random>

namespace tovra::rt {

namespace {

// Ready without looking at the descriptor: the timer has passed, or the
// source says so itself.
bool ready_without_fd(const ReadySource& s, Clock::time_point now) {
  return (s.at && *s.at <= now) || (s.ready_now && s.ready_now());
}

std::vector<size_t> ready_set(std::span<const ReadySource> sources, std::span<const pollfd> polled,
                              const std::vector<size_t>& poll_index) {
  auto now = Clock::now();
  std::vector<size_t> ready;
  for (size_t i = 0; i < sources.size(); ++i) {
    bool is_ready = ready_without_fd(sources[i], now);
    if (!is_ready && poll_index[i] != SIZE_MAX) is_ready = polled[poll_index[i]].revents != 0;
    if (is_ready) ready.push_back(i);
  }
  return ready;
}

}  // namespace

std::vector<size_t> select(std::span<const ReadySource> sources) {
  std::vector<pollfd> fds;
  std::vector<size_t> poll_index(sources.size(), SIZE_MAX);
  std::optional<Clock::time_point> earliest;
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    if (s.fd >= 0) {
      poll_index[i] = fds.size();
      fds.push_back(pollfd{s.fd, s.events, 0});
    }
    if (s.at && (!earliest || *s.at < *earliest)) earliest = s.at;
  }

  // A source that is ready already must not wait; still gather every
  // descriptor that is ready at this moment, so the set is complete.
  const auto start = Clock::now();
  bool now_ready = std::any_of(sources.begin(), sources.end(),
                               [&](const ReadySource& s) { return ready_without_fd(s, start); });

  for (;;) {
    for (auto& p : fds) p.revents = 0;
    poll(fds, now_ready ? std::optional(Clock::now()) : earliest);
    auto ready = ready_set(sources, fds, poll_index);
    if (!ready.empty()) return ready;
    now_ready = false;
  }
}

size_t pick_random(const std::vector<size_t>& ready) {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, ready.size() - 1);
  return ready[pick(rng)];
}

}  // namespace tovra::rt
