// Waiting on several ready-sources at once.
#pragma once

#include <poll.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "rt/cancel.h"

namespace tovra::rt {

// One thing to wait for: a descriptor with poll events, a point in time, and/or
// a check that can say "ready" without waiting (bytes already buffered, an
// item already queued). A source is ready when any of its parts is.
struct ReadySource {
  int fd = -1;
  short events = POLLIN;
  std::optional<Clock::time_point> at;
  std::function<bool()> ready_now;
};

// A descriptor ready for `events` (POLLHUP and POLLERR count as ready too).
inline ReadySource on_fd(int fd, short events = POLLIN) { return ReadySource{fd, events, std::nullopt, {}}; }
// An rt::Event while set (also a task's or task set's ready_fd()).
inline ReadySource on_event(const Event& e) { return on_fd(e.fd()); }
// A timer: ready once `at` has passed.
inline ReadySource on_timer(Clock::time_point at) { return ReadySource{-1, 0, at, {}}; }

// Waits until at least one source is ready and returns the indices of all
// sources that are ready then, in increasing order, so the caller can pick in
// a fixed order (the first) or at random (pick_random). Checks the sources
// before waiting, so it returns at once when one is ready already.
// Cancellable (throws Cancelled); throws tovra::Error if poll fails.
std::vector<size_t> select(std::span<const ReadySource> sources);

// One element of a non-empty ready set, uniformly at random. Thread-safe.
size_t pick_random(const std::vector<size_t>& ready);

}  // namespace tovra::rt
