// A model's command that outlives its shell unless its whole group is
// killed, and the checks that nothing of it is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/processes.h"
#include "support/json.h"

namespace tovra::test {

// The arguments of a run_command call that leaves processes behind unless
// its whole group is killed: the shell, a background job, a nested shell's
// job and a nohup child, whose pids it writes to the project's "pid" file.
inline const json::Value kLingeringCommand = {
    {"command", "sleep 60 & a=$!; (sleep 60 & echo $! > sub); nohup sleep 60 >/dev/null 2>&1 & "
                "echo $a $(cat sub) $! $$ > pid.tmp; mv pid.tmp pid; exec sleep 60"},
    {"timeout_seconds", 120}};

// The pids kLingeringCommand wrote in `project` (empty if it did not within 4 s).
inline std::vector<pid_t> lingering_pids(const std::filesystem::path& project) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 200 && pids.size() < 4; ++i) {
    pids.clear();
    std::ifstream in(project / "pid");
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    if (pids.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pids.size() == 4 ? pids : std::vector<pid_t>{};
}

// Whether every one of `pids` has ended within 2 s.
inline bool all_ended(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (!ends_within(pid, std::chrono::seconds(2))) return false;
  return true;
}

}  // namespace tovra::test
