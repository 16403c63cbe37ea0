// How many threads the shim gives llama.cpp on a CPU, apart from llama.cpp
// so that it can be tested on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yk_cpu {

// Where the system describes its CPUs and the process's control group: the
// real places by default.
struct Places {
  std::string cpu_dir = "/sys/devices/system/cpu";
  std::string cgroup_list = "/proc/self/cgroup";
  std::string cgroup_root = "/sys/fs/cgroup";
};

// The physical cores among the CPUs numbered in `allowed` (CPUs that share a
// `thread_siblings` set count once; a CPU whose set cannot be read counts as
// a core of its own), at most the whole CPUs that the CPU quota (`cpu.max`)
// of the process's cgroup, or of any group above it, allows, and at least 1.
int32_t threads_for(const std::vector<int> & allowed, const Places & places = {});

// threads_for the CPUs the calling thread may run on (its affinity mask;
// every CPU of the machine where the mask cannot be read).
int32_t inference_threads();

}  // namespace yk_cpu
