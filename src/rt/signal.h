// Watching SIGINT and SIGTERM from the point where a role starts to.
//
// Until a watch is installed the signal ends the process at once, without
// output, by its default action (after letting go of the standard streams:
// rt::prepare_process_end). Signals are never blocked, so a thread stuck
// anywhere cannot make the process unstoppable. A hangup (a closed terminal,
// an ending session) counts as SIGTERM: a role that cleans up on SIGTERM must
// not die by SIGHUP's default action with its commands still running. A
// signal that is ignored (as it was when the process started: nohup, a
// shell's background job) stays ignored, watched or not.
#pragma once

#include "rt/cancel.h"

namespace tovra::rt {

// While alive, catches one signal with a sigaction handler that bumps an
// eventfd; each arrival after install counts. Move-only; at most one watch
// per signal at a time. Its members are thread-safe.
class SignalWatch {
 public:
  // Installs the handler for `signo` (SIGINT or SIGTERM), unless the signal
  // is ignored when the watch begins: then nothing arrives. A watch of
  // SIGTERM also catches SIGHUP, as an arrival of SIGTERM, unless SIGHUP is
  // ignored (as under nohup). Throws tovra::Error whose message is the OS
  // error text when sigaction fails, or "The signal is already watched."
  // for a second watch of one signal.
  explicit SignalWatch(int signo);
  SignalWatch(SignalWatch&& o) noexcept;
  SignalWatch& operator=(SignalWatch&&) = delete;
  // Restores the dispositions that were in place before the watch.
  ~SignalWatch();

  // Readable while an arrival is pending: a ready-source for rt::select.
  int fd() const noexcept;
  // True if the signal arrived and was not yet taken.
  bool pending() const noexcept;
  // Takes the pending arrivals; returns how many there were (0 if none).
  unsigned long take() noexcept;
  // Waits (cancellably) for the next arrival and takes it.
  void wait();

 private:
  int signo_ = 0;
  bool caught_ = false;  // `signo_` has our handler (it was not ignored)
  bool hangup_ = false;  // SIGHUP is caught too
};

}  // namespace tovra::rt
