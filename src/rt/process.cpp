#include "rt/process.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cstdio>
#include <iostream>

#include "rt/offload.h"
#include "rt/private_stdin.h"

namespace tovra::rt {

std::string failure_line(const Error& failure) { return "tovra: " + failure.full_text() + "\n"; }

void keep_memory_private() noexcept {
#if defined(__linux__)
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void end_process(int status) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
  } catch (...) {
  }
  std::fflush(nullptr);
  // A removal still waiting for its worker would never reach its disk.
  finish_cleanups(kFailedCleanupWait);
  // _exit skips destructors: leave no terminal non-blocking behind.
  harness_client::restore_stdin_flags();
  _exit(status);
}

}  // namespace tovra::rt
