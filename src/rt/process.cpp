#include "rt/process.h"

#include <signal.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <cstdio>
#include <iostream>

#include "rt/child.h"
#include "rt/fd.h"
#include "rt/offload.h"
#include "rt/private_stdin.h"

namespace tovra::rt {

std::string failure_line(const Error& failure) { return "tovra: " + failure.full_text() + "\n"; }

void keep_memory_private() noexcept {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void release_standard_streams() noexcept {
  // Before 0 stops being our input: the flags live on its description,
  // which the process that started us may share.
  harness_client::restore_stdin_flags();
  for (int fd = 0; fd <= 2; ++fd) (void)point_at_null(fd);
}

namespace {

constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

std::atomic<bool> g_ending{false};

// The commands and the streams go first, then the signal's own action ends
// the process (it is raised again, blocked until the handler returns).
void on_ending_signal(int signo) {
  kill_started_groups();
  release_standard_streams();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signo, &action, nullptr);
  (void)::raise(signo);
}

}  // namespace

sigset_t ending_signals() noexcept {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signo : kEndingSignals) sigaddset(&ending, signo);
  return ending;
}

void mark_process_ending() noexcept { g_ending.store(true); }

bool process_ending() noexcept { return g_ending.load(); }

void prepare_process_end() noexcept {
  open_null();
  note_inherited_children();
  // A parent may pass them on blocked; blocked, they would never end us.
  const sigset_t ending = ending_signals();
  (void)::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
  for (int signo : kEndingSignals) {
    struct sigaction previous {};
    // Left alone when ignored: whoever started us (nohup) asked for that.
    if (::sigaction(signo, nullptr, &previous) != 0 || previous.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    (void)::sigaction(signo, &action, nullptr);
  }
}

void end_process(int status) noexcept {
  // A command still running on a thread that was left behind ends with us.
  kill_started_groups();
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  // A removal still waiting for its worker would never reach its disk.
  finish_cleanups(kFailedCleanupWait);
  // A cleanup that outlived its wait keeps the process in the kernel until
  // its disk answers; our reader must not wait for that disk too. _exit
  // skips destructors: this also leaves no terminal non-blocking behind.
  release_standard_streams();
  _exit(status);
}

}  // namespace tovra::rt
